#pragma once
// Bytes that arrive on a connection: a local socket pair whose writing end
// has sent the input (as much as the socket buffer takes) and is shut down,
// so the reader sees exactly those bytes and then the peer's close.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>

#include "platform/SendAll.h"
#include "platform/UniqueFd.h"

namespace sentrel::testing {

struct SocketFeed {
    platform::UniqueFd reader;
    platform::UniqueFd writer;
    std::size_t fed = 0; // bytes that went in

    static SocketFeed make(const std::uint8_t* data, std::size_t size)
    {
        SocketFeed feed;
        int pair[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return feed;
        feed.reader.reset(pair[0]);
        feed.writer.reset(pair[1]);
        const int bufferBytes = 1 << 20;
        ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
        ::fcntl(pair[1], F_SETFL, ::fcntl(pair[1], F_GETFL) | O_NONBLOCK);
        // A deadline already past: once the buffer is full the rest stays unsent.
        platform::SendWait noWait;
        noWait.deadline = std::chrono::steady_clock::now();
        feed.fed = platform::sendAll(pair[1], std::string_view(reinterpret_cast<const char*>(data), size), noWait);
        ::shutdown(pair[1], SHUT_WR);
        return feed;
    }
};

} // namespace sentrel::testing
