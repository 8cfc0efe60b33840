#pragma once
// Puts the whole test program into a network namespace of its own when one
// can be made: only its loopback exists there, and port 62000 and the
// single-instance claim (an abstract socket) are its own, so another
// program running on this machine does not get in the way, and nothing a
// test sends can leave the machine. Register it as a global test
// environment: it must run before any fixture opens a socket.

#include "tests/support/RunCommand.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include <sched.h>
#include <unistd.h>

namespace sentrel::testing {

class PrivateLoopback : public ::testing::Environment {
public:
    void SetUp() override
    {
        if (::unshare(CLONE_NEWNET) != 0 && !enterUserNamespaceWithNetwork()) {
            std::fprintf(stderr, "no network namespace: using this machine's loopback\n");
            return;
        }
        const auto up = runCommand("ip link set lo up 2>&1");
        ASSERT_EQ(up.exitCode, 0) << up.output;
        entered() = true;
    }

    // Whether the program runs in its own namespace; tests that send
    // multicast run only then.
    static bool active() { return entered(); }

private:
    static bool& entered()
    {
        static bool value = false;
        return value;
    }

    static bool enterUserNamespaceWithNetwork()
    {
        const auto uid = ::getuid();
        const auto gid = ::getgid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        writeFile("/proc/self/setgroups", "deny");
        writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1");
        writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
        return true;
    }
};

} // namespace sentrel::testing
