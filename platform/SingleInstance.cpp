#include "platform/SingleInstance.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace platform {
namespace {

// The claim is a unix socket bound to a name in the abstract namespace: the
// kernel drops the name when the last descriptor closes, including when the
// process dies, and the namespace is the same for every user.
std::string abstractName(std::string_view name)
{
    constexpr std::string_view kPrefix = "sentrel-single-instance/";
    constexpr std::size_t kRoom = sizeof(sockaddr_un::sun_path) - 1; // after the leading NUL
    std::string result(kPrefix);
    if (kPrefix.size() + name.size() <= kRoom) {
        result.append(name);
        return result;
    }
    // Too long to fit: a stable 64-bit FNV-1a hash stands in for the name.
    std::uint64_t hash = 14695981039346656037ull;
    for (const char c : name) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ull;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(hash));
    result.append(hex);
    return result;
}

struct AbstractAddress {
    sockaddr_un address {};
    socklen_t length = 0;
};

AbstractAddress abstractAddress(std::string_view name)
{
    const std::string abstract = abstractName(name);
    AbstractAddress result;
    result.address.sun_family = AF_UNIX;
    std::memcpy(result.address.sun_path + 1, abstract.data(), abstract.size());
    result.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    return result;
}

timeval toTimeval(std::chrono::milliseconds duration)
{
    const auto ms = duration.count() > 0 ? duration.count() : 1;
    return { static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000) };
}

} // namespace

SingleInstance SingleInstance::acquire(std::string_view name)
{
    // SOCK_CLOEXEC: a child process such as a tunnel client must not keep the
    // claim alive after the program has ended.
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket)
        return { Status::Unavailable, {} };

    const AbstractAddress address = abstractAddress(name);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length) == 0)
        return { Status::Acquired, std::move(socket) };
    return { errno == EADDRINUSE ? Status::AlreadyRunning : Status::Unavailable, {} };
}

UniqueFd SingleInstance::connectToHolder(std::string_view name, std::chrono::milliseconds timeout, int& error)
{
    error = 0;
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket) {
        error = errno;
        return {};
    }
    // The send time-out also bounds connect(), which waits while the
    // holder's queue is full.
    const timeval limit = toTimeval(timeout);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    ::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    const AbstractAddress address = abstractAddress(name);
    int result;
    do
        result = ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.address), address.length);
    while (result != 0 && errno == EINTR);
    if (result != 0) {
        error = errno == EINPROGRESS ? EAGAIN : errno;
        return {};
    }
    return socket;
}

bool SingleInstance::listen(int backlog)
{
    if (status_ != Status::Acquired || !socket_)
        return false;
    if (listening_)
        return true;
    // Non-blocking: a peer that leaves between poll() and accept() must not
    // leave acceptPeer() waiting for the next one.
    const int flags = ::fcntl(socket_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(socket_.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        return false;
    listening_ = ::listen(socket_.get(), backlog) == 0;
    return listening_;
}

std::optional<SingleInstance::Peer> SingleInstance::acceptPeer()
{
    if (!listening_)
        return std::nullopt;
    for (;;) {
        UniqueFd peer(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!peer) {
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            return std::nullopt;
        }
        ucred credentials {};
        socklen_t length = sizeof credentials;
        if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0)
            continue; // nobody to answer whose identity is unknown
        return Peer { std::move(peer), credentials.uid };
    }
}

} // namespace platform
