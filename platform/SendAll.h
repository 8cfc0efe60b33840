#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace platform {

// How long sendAll may wait for a peer that is slow to take bytes.
struct SendWait {
    // No deadline: wait as long as the peer keeps the connection open.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Readable (an eventfd or a pipe) when the wait should give up at once.
    int cancelFd = -1;
};

// Sends every byte of `bytes` on `fd`, a socket or any other descriptor.
// Retries interrupted and partial writes, and waits for room; with a
// deadline or a cancel descriptor it keeps to them on a blocking socket too. Never raises SIGPIPE. Returns the number
// of bytes sent, which is bytes.size() unless it failed; then errno tells why (ETIMEDOUT when the deadline passed,
// ECANCELED when cancelFd became readable, else the error of the failed write).
std::size_t sendAll(int fd, std::string_view bytes, const SendWait& wait = {});

} // namespace platform
