// The whole responder, heard by an independent prober (ws_prober.py), in a
// network namespace made for the test: only its loopback exists there, so
// nothing leaves the machine.

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/RunCommand.h"

namespace {

using sentrel::testing::runCommand;

bool namespacesForbidden(std::string& why)
{
    std::ifstream maxNamespaces("/proc/sys/user/max_user_namespaces");
    int max = -1;
    if (maxNamespaces >> max && max == 0) {
        why = "user namespaces are off (user.max_user_namespaces = 0)";
        return true;
    }
    std::ifstream clone("/proc/sys/kernel/unprivileged_userns_clone");
    int allowed = -1;
    if (::geteuid() != 0 && clone >> allowed && allowed == 0) {
        why = "unprivileged user namespaces are off (kernel.unprivileged_userns_clone = 0)";
        return true;
    }
    return false;
}

TEST(DiscoveryNamespace, RecorderFindsTheCameraOnlyAsAsked)
{
    auto check = runCommand("unshare -rn true 2>&1");
    if (check.exitCode != 0) {
        std::string why;
        if (namespacesForbidden(why))
            GTEST_SKIP() << "cannot make a network namespace here: " << why;
        FAIL() << "unshare -rn failed, the discovery test needs a network namespace: " << check.output;
    }
    // Loopback carries the group; a veth pair inside the namespace is a
    // second interface, so the answers must name the one each Probe came in on.
    const std::string inside = "ip link set lo up && ip link set lo multicast on"
                               " && ip route add 224.0.0.0/4 dev lo"
                               " && ip link add v0 type veth peer name v1 && ip addr add 10.99.0.1/24 dev v0"
                               " && ip link set v0 up && ip link set v1 up"
                               " && exec python3 " PROBER_SCRIPT " " RESPONDER_CHILD " 10.99.0.1";
    auto run = runCommand("timeout 60 unshare -rn sh -c '" + inside + "' 2>&1");
    const std::string& out = run.output;
    ASSERT_EQ(run.exitCode, 0) << out;

    const std::string xaddrs = "http://127.0.0.1:8899/onvif/device_service";
    const std::vector<std::string> expected = {
        "HELLO " + xaddrs,
        "PROBE typed " + xaddrs,
        "PROBE second-interface http://10.99.0.1:8899/onvif/device_service",
        "PROBE untyped " + xaddrs,
        "PROBE device " + xaddrs,
        "PROBE scoped " + xaddrs,
        "NONE other-type",
        "NONE other-scope",
        "RESOLVE " + xaddrs,
        "NONE resolve-other",
        "PROBE after-junk " + xaddrs,
        "BYE urn:uuid:5e2d8a10-0000-4000-8000-0000000000aa",
        "CHILD 0",
    };
    for (const auto& line : expected)
        EXPECT_NE(out.find(line + "\n"), std::string::npos) << "missing: " << line << "\n" << out;

    // The Bye follows the stop within a second, even right after a flood of
    // Probes.
    const std::size_t at = out.find("BYE_MS ");
    ASSERT_NE(at, std::string::npos) << out;
    EXPECT_LT(std::stoi(out.substr(at + 7)), 1000) << out;
}

} // namespace
