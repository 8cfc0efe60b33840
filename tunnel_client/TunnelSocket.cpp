#include "tunnel_client/TunnelSocket.h"

#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "platform/Owned.h"
#include "tunnel_client/TunnelLog.h"

namespace tunnel {
namespace {

using AddressList = platform::Owned<addrinfo, freeaddrinfo>;

// Reads exactly `size` bytes into `out`; waits at most `stallTimeoutMs` for
// each piece.
bool receiveExactly(int fd, char* out, std::size_t size, int stallTimeoutMs)
{
    std::size_t got = 0;
    while (got < size) {
        pollfd entry { fd, POLLIN, 0 };
        const int ready = ::poll(&entry, 1, stallTimeoutMs);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::recv(fd, out + got, size - got, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

platform::UniqueFd connectTo(const std::string& host, std::uint16_t port, int bufferBytes, TunnelLog& log)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        log.log(4, "Cannot resolve host name", host);
        return {};
    }
    AddressList addresses(found);
    sockaddr_in address {};
    std::memcpy(&address, addresses->ai_addr, sizeof address);
    address.sin_port = htons(port);

    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    int result;
    do
        result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
    while (result < 0 && errno == EINTR);
    if (result < 0)
        return {};
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    return fd;
}

bool sendAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool sendMessage(int fd, const ControlMessage& message)
{
    const auto wire = message.serialize();
    return wire && sendAll(fd, *wire);
}

std::optional<ControlMessage> receiveMessage(int fd, int stallTimeoutMs)
{
    char header[ControlMessage::kHeaderBytes];
    if (!receiveExactly(fd, header, sizeof header, stallTimeoutMs))
        return std::nullopt;
    ControlMessage message;
    message.command = header[0];
    message.code = static_cast<unsigned char>(header[1]);
    // The length byte is unsigned: 128 to 255 announce that many bytes.
    message.length = static_cast<unsigned char>(header[2]);
    std::string payload(message.length, '\0');
    if (!receiveExactly(fd, payload.data(), payload.size(), stallTimeoutMs))
        return std::nullopt;
    payload.resize(std::strlen(payload.c_str()));
    message.payload = std::move(payload);
    return message;
}

} // namespace tunnel
