/*
 * Tests the gateway parser on route-table text laid out like Linux's /proc/net/route, and the
 * adapter list of the running machine. The parser tests are table-driven: each case adds body
 * lines after a fixed header and names the interface-to-gateway map it must yield. The machine
 * test cannot know the real adapters, so it checks only the shape of each entry.
 */
#include "platform/NetworkAdapters.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <net/if.h>

#include <set>

namespace platform {
namespace {

// The parser must skip this header line; with nothing after it the result is empty.
constexpr std::string_view kHeader
    = "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n";

struct Case {
    const char* what;
    std::string_view body;
    // Interface name to dotted gateway; std::less<> allows lookups with string_view keys.
    std::map<std::string, std::string, std::less<>> expected;
};

const Case kCases[] = {
    { "header only", "", {} },
    { "one default route",
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t0001A8C0\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n",
        { { "eth0", "192.168.1.1" } } },
    { "several interfaces, only default routes count",
        "eth0\t0000000A\t0100000A\t0003\t0\t0\t0\t000000FF\t0\t0\t0\n" // 10.0.0.0/8 via a gateway
        "wlan0\t00000000\tFE01A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n" // default
        "eth1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n" // default without a gateway
        "docker0\t000011AC\t00000000\t0001\t0\t0\t0\t0000FFFF\t0\t0\t0\n"
        "eth2\t00000000\t0102000A\t0003\t0\t0\t0\t00000000\t0\t0\t0\n",
        { { "wlan0", "192.168.1.254" }, { "eth2", "10.0.2.1" } } },
    { "first default of an interface counts",
        "eth0\t00000000\t0101A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        "eth0\t00000000\t0201A8C0\t0003\t0\t0\t50\t00000000\t0\t0\t0\n",
        { { "eth0", "192.168.1.1" } } },
    { "malformed lines are skipped",
        "eth0\t00000000\t0101A8C0\n" // too few columns
        "eth1\t00000000\tZZ01A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" // not hexadecimal
        "eth2\t00000000\t1FFFFFFFF\t0003\t0\t0\t0\t00000000\t0\t0\t0\n" // more than 32 bits
        "eth3\t00000000\t0101A8C0\t0003\t0\t0\t0\t00000000\t0\t0\t0", // no final line end: fine
        { { "eth3", "192.168.1.1" } } },
};

TEST(NetworkAdapters, DefaultGatewaysFromTheRouteTable)
{
    for (const auto& c : kCases) {
        EXPECT_EQ(parseDefaultGateways(std::string(kHeader) + std::string(c.body)), c.expected) << c.what;
    }
    // Input without even a header also gives an empty map.
    EXPECT_TRUE(parseDefaultGateways("").empty());
}

bool isDottedIpv4(const std::string& text)
{
    in_addr address {};
    // inet_pton returns 1 only for a well-formed dotted IPv4 address.
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

TEST(NetworkAdapters, ListOfThisMachineHasTheExpectedShape)
{
    // Each entry must have a unique name, exclude loopback, name a real interface, hold at most 8
    // hardware address bytes and give addresses that are empty or dotted IPv4.
    const auto adapters = networkAdapters();
    std::set<std::string> names;
    for (const auto& adapter : adapters) {
        SCOPED_TRACE(adapter.name);
        EXPECT_TRUE(names.insert(adapter.name).second) << "listed twice";
        EXPECT_NE(adapter.name, "lo");
        const unsigned index = ::if_nametoindex(adapter.name.c_str());
        EXPECT_NE(index, 0u) << "not an interface";
        EXPECT_LE(adapter.hardwareAddress.size(), 8u);
        if (!adapter.ipv4Address.empty()) {
            EXPECT_TRUE(isDottedIpv4(adapter.ipv4Address)) << adapter.ipv4Address;
        }
        if (!adapter.defaultGateway.empty()) {
            EXPECT_TRUE(isDottedIpv4(adapter.defaultGateway)) << adapter.defaultGateway;
        }
    }
}

} // namespace
} // namespace platform
