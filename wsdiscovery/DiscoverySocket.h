#pragma once
// The UDP socket of WS-Discovery: port 3702, member of 239.255.255.250 on
// the interfaces it is given (or every IPv4 multicast interface that is up),
// telling for each datagram the interface and local address it came to.
// Owned by one thread at a time.

#include <netinet/in.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Result.h"
#include "platform/UniqueFd.h"

namespace wsdiscovery {

inline constexpr std::uint16_t kDiscoveryPort = 3702;
inline constexpr std::string_view kDiscoveryGroup = "239.255.255.250";

struct MulticastInterface {
    std::string name;
    int index = 0;
    in_addr address {};
};

struct Datagram {
    std::string bytes;
    sockaddr_in from {};
    in_addr local {}; // the address it was received on
};

class DiscoverySocket {
public:
    // Binds the port and joins the group; interfaceName empty for all.
    static platform::Result<DiscoverySocket> open(const std::string& interfaceName);

    int fd() const { return fd_.get(); }
    const std::vector<MulticastInterface>& interfaces() const { return interfaces_; }

    // The next datagram without waiting, nothing when none is queued.
    // Datagrams above maxBytes are read and dropped (counted in dropped()).
    std::optional<Datagram> receive(std::size_t maxBytes);
    unsigned dropped() const { return dropped_; }

    // Unicast from the given local address.
    bool sendTo(std::string_view bytes, const sockaddr_in& to, in_addr source);
    // To the group, out of one interface.
    bool sendToGroup(std::string_view bytes, const MulticastInterface& out);

private:
    DiscoverySocket(platform::UniqueFd fd, std::vector<MulticastInterface> interfaces);

    platform::UniqueFd fd_;
    std::vector<MulticastInterface> interfaces_;
    std::string buffer_; // for receive
    unsigned dropped_ = 0;
};

} // namespace wsdiscovery
