#pragma once
// The machine's network adapters as the camera identity needs them: hardware
// address, first IPv4 address and default gateway.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct NetworkAdapter {
    std::string name; // interface name, e.g. "eth0"
    std::vector<std::uint8_t> hardwareAddress; // 6 bytes for Ethernet; empty when the adapter has none
    std::string ipv4Address; // first IPv4 address, dotted; empty when none
    std::string defaultGateway; // dotted; empty when no default route leaves here
};

// Every adapter except loopback ones, in the system's interface order.
// Empty when the system cannot list them. Any thread.
std::vector<NetworkAdapter> networkAdapters();

// Default gateways by interface name from the text of /proc/net/route: rows
// with destination and mask 0 and the gateway flag. The first such row of an
// interface counts; malformed rows are skipped.
std::map<std::string, std::string, std::less<>> parseDefaultGateways(std::string_view routeTable);

} // namespace platform
