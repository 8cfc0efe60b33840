/*
 * Owns the UDP socket bound to the discovery port, together with the list of interfaces that
 * joined the discovery group. open lists the IPv4 interfaces that are up with multicast, keeping
 * one address per interface index. It then binds the port on any address and keeps only the
 * interfaces whose join worked; those are the ones announcements go out on. receive reads the
 * IP_PKTINFO data that open enables to learn the local address each datagram came in on. sendTo
 * sets that address as the reply's source, and sendToGroup picks the outgoing interface for each
 * group send.
 */
#include "wsdiscovery/DiscoverySocket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/Log.h"
#include "platform/Owned.h"

namespace wsdiscovery {
namespace {

using InterfaceList = platform::Owned<ifaddrs, freeifaddrs>;

// Must run right after the failing call, before anything else can change errno.
std::string errnoText(std::string_view what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

// Parsed on each call; copied into a std::string because inet_pton needs a terminated string.
in_addr groupAddress()
{
    in_addr group {};
    ::inet_pton(AF_INET, std::string(kDiscoveryGroup).c_str(), &group);
    return group;
}

platform::Result<std::vector<MulticastInterface>> multicastInterfaces(const std::string& wanted)
{
    ifaddrs* raw = nullptr;
    if (::getifaddrs(&raw) != 0)
        return platform::Failure { errnoText("cannot list the network interfaces") };
    InterfaceList list(raw);
    std::vector<MulticastInterface> found;
    for (ifaddrs* entry = raw; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET)
            continue;
        // A named interface keeps only its own entries; an empty name keeps every one.
        if (!wanted.empty() && wanted != entry->ifa_name)
            continue;
        if (!(entry->ifa_flags & IFF_UP) || !(entry->ifa_flags & IFF_MULTICAST))
            continue;
        MulticastInterface item;
        item.name = entry->ifa_name;
        // if_nametoindex gives 0 when it fails; such entries are left out below.
        item.index = static_cast<int>(::if_nametoindex(entry->ifa_name));
        item.address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr;
        // One address per interface: the first is its primary one.
        bool seen = false;
        for (const auto& other : found)
            seen = seen || other.index == item.index;
        if (!seen && item.index > 0)
            found.push_back(item);
    }
    if (found.empty())
        return platform::Failure { wanted.empty() ? "no IPv4 multicast interface is up"
                                                  : "interface " + wanted + " is not up with IPv4 and multicast" };
    return found;
}

bool setInt(int fd, int level, int option, int value)
{
    return ::setsockopt(fd, level, option, &value, sizeof value) == 0;
}

} // namespace

DiscoverySocket::DiscoverySocket(platform::UniqueFd fd, std::vector<MulticastInterface> interfaces)
    : fd_(std::move(fd))
    , interfaces_(std::move(interfaces))
{
}

platform::Result<DiscoverySocket> DiscoverySocket::open(const std::string& interfaceName)
{
    auto interfaces = multicastInterfaces(interfaceName);
    if (!interfaces)
        return platform::Failure { interfaces.error() };

    // Non-blocking so the responder can read until receive returns nothing.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return platform::Failure { errnoText("cannot make a UDP socket") };
    // Other discovery services of the machine may share the port; TTL 1 and
    // the loop keep announcements on the link and audible on this machine.
    if (!setInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1) || !setInt(fd.get(), IPPROTO_IP, IP_PKTINFO, 1)
        || !setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_TTL, 1) || !setInt(fd.get(), IPPROTO_IP, IP_MULTICAST_LOOP, 1))
        return platform::Failure { errnoText("cannot set the UDP socket options") };

    sockaddr_in any {};
    any.sin_family = AF_INET;
    any.sin_port = htons(kDiscoveryPort);
    // Bound to any address, so datagrams sent to the group and unicast datagrams sent to the port
    // both arrive.
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0)
        return platform::Failure { errnoText("cannot bind UDP port 3702") };

    std::vector<MulticastInterface> joined;
    for (const auto& item : *interfaces) {
        ip_mreqn request {};
        request.imr_multiaddr = groupAddress();
        request.imr_address = item.address;
        request.imr_ifindex = item.index;
        // An interface that cannot join is logged and left out, so announcements go only where the
        // join worked.
        if (::setsockopt(fd.get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) != 0) {
            platform::logf(platform::LogLevel::Warning, "wsdiscovery", "cannot join %s on %s: %s",
                std::string(kDiscoveryGroup).c_str(), item.name.c_str(), std::strerror(errno));
            continue;
        }
        joined.push_back(item);
    }
    if (joined.empty())
        return platform::Failure { "could not join the discovery group on any interface" };
    return DiscoverySocket(std::move(fd), std::move(joined));
}

std::optional<Datagram> DiscoverySocket::receive(std::size_t maxBytes)
{
    // Loops past dropped datagrams until a good one arrives or recvmsg fails, as it does on this
    // non-blocking socket when no datagram is waiting.
    for (;;) {
        // One byte more than allowed tells an oversized datagram apart.
        buffer_.resize(maxBytes + 1);
        Datagram datagram;
        iovec part { buffer_.data(), buffer_.size() };
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message {};
        message.msg_name = &datagram.from;
        message.msg_namelen = sizeof datagram.from;
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        // With MSG_TRUNC, Linux returns the datagram's real length even when it is longer than the
        // buffer; the size check below compares that length.
        ssize_t n = ::recvmsg(fd_.get(), &message, MSG_TRUNC);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        bool haveLocal = false;
        for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
            if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                in_pktinfo info;
                std::memcpy(&info, CMSG_DATA(c), sizeof info);
                // ipi_spec_dst is the local address a reply should come from; for a group datagram
                // it is the interface's address, not the group's.
                datagram.local = info.ipi_spec_dst;
                haveLocal = true;
            }
        }
        // Too big, or with no known local address to answer from: dropped.
        if (static_cast<std::size_t>(n) > maxBytes || (message.msg_flags & MSG_TRUNC) || !haveLocal
            || message.msg_namelen != sizeof(sockaddr_in)) {
            // Counted, then the loop reads the next datagram.
            ++dropped_;
            continue;
        }
        datagram.bytes.assign(buffer_.data(), static_cast<std::size_t>(n));
        return datagram;
    }
}

bool DiscoverySocket::sendTo(std::string_view bytes, const sockaddr_in& to, in_addr source)
{
    iovec part { const_cast<char*>(bytes.data()), bytes.size() };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
    msghdr message {};
    message.msg_name = const_cast<sockaddr_in*>(&to);
    message.msg_namelen = sizeof to;
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&message);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    // ipi_ifindex stays 0, so only the source address is fixed and routing picks the interface.
    in_pktinfo info {};
    info.ipi_spec_dst = source;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    // A short send counts as a failure; MSG_NOSIGNAL keeps a send error from raising SIGPIPE.
    return ::sendmsg(fd_.get(), &message, MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
}

bool DiscoverySocket::sendToGroup(std::string_view bytes, const MulticastInterface& out)
{
    ip_mreqn via {};
    via.imr_address = out.address;
    via.imr_ifindex = out.index;
    // IP_MULTICAST_IF stays set on the socket, so each group send sets it again for its own
    // interface.
    if (::setsockopt(fd_.get(), IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0)
        return false;
    sockaddr_in group {};
    group.sin_family = AF_INET;
    group.sin_port = htons(kDiscoveryPort);
    group.sin_addr = groupAddress();
    return ::sendto(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&group),
               sizeof group)
        == static_cast<ssize_t>(bytes.size());
}

} // namespace wsdiscovery
