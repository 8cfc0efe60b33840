/*
 * Builds the list of non-loopback network adapters by walking the system's interface address list
 * once and merging its entries by interface name, then adds each adapter's default gateway taken
 * from the kernel route table text. networkAdapters owns the ifaddrs list through InterfaceList,
 * so it is freed on every return path. parseDefaultGateways works on plain text, so it can be fed
 * any table; readRouteTable supplies the live one. The helpers split rows on blanks, read
 * hexadecimal columns and format IPv4 addresses in dotted form.
 */
#include "platform/NetworkAdapters.h"

#include "platform/Owned.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/route.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <optional>

namespace platform {
namespace {

using InterfaceList = Owned<ifaddrs, freeifaddrs>;

// Runs of spaces and tabs count as one separator, so leading, trailing or repeated blanks give no
// empty fields; the views point into line's text.
std::vector<std::string_view> fields(std::string_view line)
{
    std::vector<std::string_view> result;
    std::size_t pos = 0;
    while (true) {
        pos = line.find_first_not_of(" \t", pos);
        if (pos == std::string_view::npos)
            return result;
        // min turns npos for the last field into the line's end.
        const auto end = std::min(line.find_first_of(" \t", pos), line.size());
        result.push_back(line.substr(pos, end - pos));
        pos = end;
    }
}

std::optional<std::uint32_t> parseHex(std::string_view text)
{
    std::uint32_t value = 0;
    // Rejects empty text, values past 32 bits and trailing non-hex characters, so "0001G" is not
    // read as 1.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
    if (text.empty() || error != std::errc {} || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

std::string dotted(in_addr address)
{
    char text[INET_ADDRSTRLEN] = {};
    // An empty string when the conversion fails.
    return ::inet_ntop(AF_INET, &address, text, sizeof text) ? text : "";
}

std::string readRouteTable()
{
    // An unreadable file gives an empty string, so no adapter gets a gateway.
    std::ifstream file("/proc/net/route");
    return { std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
}

} // namespace

std::map<std::string, std::string, std::less<>> parseDefaultGateways(std::string_view routeTable)
{
    // Columns: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
    constexpr std::size_t kIface = 0, kDestination = 1, kGateway = 2, kFlags = 3, kMask = 7;
    std::map<std::string, std::string, std::less<>> gateways;
    while (!routeTable.empty()) {
        const auto newline = routeTable.find('\n');
        const std::string_view line = routeTable.substr(0, newline);
        // A last line without a newline consumes the rest of the text, which ends the loop.
        routeTable.remove_prefix(newline == std::string_view::npos ? routeTable.size() : newline + 1);

        const auto columns = fields(line);
        if (columns.size() <= kMask)
            continue;
        // The header row fails here too: its columns are not hexadecimal.
        const auto destination = parseHex(columns[kDestination]);
        const auto gateway = parseHex(columns[kGateway]);
        const auto flags = parseHex(columns[kFlags]);
        const auto mask = parseHex(columns[kMask]);
        if (!destination || !gateway || !flags || !mask)
            continue;
        if (*destination != 0 || *mask != 0 || !(*flags & RTF_GATEWAY))
            continue;
        // The kernel prints the address as it lies in memory read as a host
        // integer, so storing the value back into s_addr restores it.
        in_addr address {};
        address.s_addr = *gateway;
        // emplace leaves an existing key untouched, which keeps an interface's first default row.
        gateways.emplace(std::string(columns[kIface]), dotted(address));
    }
    return gateways;
}

std::vector<NetworkAdapter> networkAdapters()
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return {};
    const InterfaceList list(raw);

    std::vector<NetworkAdapter> adapters;
    // Tries the exact name, then the part before ':'; a new adapter keeps the full name, so
    // "eth0:1" seen before any "eth0" entry becomes its own adapter.
    auto adapterNamed = [&](std::string_view name) -> NetworkAdapter& {
        // A secondary address labelled "eth0:1" belongs to eth0.
        const std::string_view base = name.substr(0, name.find(':'));
        auto found
            = std::find_if(adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return a.name == name; });
        if (found == adapters.end())
            found = std::find_if(
                adapters.begin(), adapters.end(), [&](const NetworkAdapter& a) { return a.name == base; });
        if (found != adapters.end())
            return *found;
        // The reference is valid only until the next call, since emplace_back may move the
        // elements.
        return adapters.emplace_back(NetworkAdapter { std::string(name), {}, {}, {} });
    };

    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_name || (entry->ifa_flags & IFF_LOOPBACK))
            continue;
        // Looked up before the address check, so an interface without an address still appears, in
        // first-seen order.
        NetworkAdapter& adapter = adapterNamed(entry->ifa_name);
        if (!entry->ifa_addr)
            continue;
        if (entry->ifa_addr->sa_family == AF_PACKET) {
            const auto* link = reinterpret_cast<const sockaddr_ll*>(entry->ifa_addr);
            // Capped at the sll_addr array's size, so a larger sll_halen cannot read past it.
            const std::size_t length = std::min<std::size_t>(link->sll_halen, sizeof link->sll_addr);
            adapter.hardwareAddress.assign(link->sll_addr, link->sll_addr + length);
        } else if (entry->ifa_addr->sa_family == AF_INET && adapter.ipv4Address.empty()) {
            adapter.ipv4Address = dotted(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr);
        }
    }

    // Matched on the exact adapter name.
    const auto gateways = parseDefaultGateways(readRouteTable());
    for (auto& adapter : adapters) {
        if (const auto found = gateways.find(adapter.name); found != gateways.end())
            adapter.defaultGateway = found->second;
    }
    return adapters;
}

} // namespace platform
