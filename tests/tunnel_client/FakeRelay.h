#pragma once
// A relay for tests, on loopback: a control listener and a data listener on
// free ports, and helpers that read the client's messages byte by byte, so a
// test asserts on exactly what went over the wire. Also a tiny internal
// server that records one request and answers it.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/SendAll.h"
#include "platform/UniqueFd.h"
#include "tests/support/LoopbackPort.h"

namespace sentrel::testing {

using Clock = std::chrono::steady_clock;
using platform::UniqueFd;

// A listening socket on 127.0.0.1 and a free port.
class Listener {
public:
    Listener()
        : fd_(sentrel::testing::listenOnLoopback(64, port_))
    {
    }

    bool valid() const { return fd_.valid(); }
    std::uint16_t port() const { return port_; }

    // The next connection, or an empty fd after `timeoutMs`.
    UniqueFd accept(int timeoutMs)
    {
        pollfd entry { fd_.get(), POLLIN, 0 };
        if (::poll(&entry, 1, timeoutMs) != 1)
            return {};
        return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    }

private:
    std::uint16_t port_ = 0; // before fd_, whose initialiser sets it
    UniqueFd fd_;
};

// A listening socket on 127.0.0.1 that answers no connection attempt: its
// accept queue is full and nobody accepts, so the kernel drops every new
// handshake and a connect waits until it gives up by itself.
class SilentListener {
public:
    SilentListener()
        : fd_(sentrel::testing::listenOnLoopback(0, port_))
    {
        if (!fd_)
            return;
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port_);
        const socklen_t size = sizeof address;
        // Fills the queue: connects until one is no longer answered.
        for (int i = 0; i < 16; ++i) {
            UniqueFd filler(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
            const int result = ::connect(filler.get(), reinterpret_cast<sockaddr*>(&address), size);
            pollfd entry { filler.get(), POLLOUT, 0 };
            const bool answered = result == 0 || (errno == EINPROGRESS && ::poll(&entry, 1, 300) == 1);
            fillers_[i] = std::move(filler);
            if (!answered) {
                silent_ = true;
                return;
            }
        }
    }

    // False when the queue could not be filled.
    bool valid() const { return fd_.valid() && silent_; }
    std::uint16_t port() const { return port_; }

private:
    std::uint16_t port_ = 0; // before fd_, whose initialiser sets it
    UniqueFd fd_;
    UniqueFd fillers_[16];
    bool silent_ = false;
};

// A port that refuses connections: bound once, then released.
inline std::uint16_t closedPort()
{
    return Listener().port();
}

// Reads exactly `size` bytes, or fewer when the peer closes or `timeoutMs`
// passes overall.
inline std::string readBytes(int fd, std::size_t size, int timeoutMs)
{
    std::string out;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    while (out.size() < size) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            break;
        const ssize_t n = ::recv(fd, buffer, std::min(sizeof buffer, size - out.size()), 0);
        if (n <= 0)
            break;
        out.append(buffer, static_cast<std::size_t>(n));
    }
    return out;
}

// Reads until the peer closes (true) or `timeoutMs` passes (false).
inline bool readToEnd(int fd, std::string& out, int timeoutMs)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char buffer[65536];
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd entry { fd, POLLIN, 0 };
        if (left <= 0 || ::poll(&entry, 1, static_cast<int>(left)) != 1)
            return false;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            return true;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

inline bool writeBytes(int fd, std::string_view bytes)
{
    return platform::sendAll(fd, bytes) == bytes.size();
}

// One relay protocol message as the relay sees it.
struct WireMessage {
    char command = 0;
    unsigned char code = 0;
    std::string payload;
};

// Reads one message: three header bytes, then the announced payload.
inline std::optional<WireMessage> readMessage(int fd, int timeoutMs)
{
    const std::string header = readBytes(fd, 3, timeoutMs);
    if (header.size() != 3)
        return std::nullopt;
    WireMessage message { header[0], static_cast<unsigned char>(header[1]), {} };
    const std::size_t length = static_cast<unsigned char>(header[2]);
    message.payload = readBytes(fd, length, timeoutMs);
    if (message.payload.size() != length)
        return std::nullopt;
    return message;
}

// The bytes of a relay message: command, a code byte, the length, payload.
inline std::string relayMessage(char command, std::string_view payload = {})
{
    std::string wire { command, '\x0A', static_cast<char>(payload.size()) };
    wire += payload;
    return wire;
}

// An internal server that accepts one connection, reads one HTTP request
// head, records it, answers with `answer` and closes.
class OneShotServer {
public:
    explicit OneShotServer(std::string answer)
        : answer_(std::move(answer))
    {
        thread_ = std::thread([this] {
            UniqueFd connection;
            while (!connection && !stop_)
                connection = listener_.accept(100);
            if (!connection)
                return;
            std::string request;
            char buffer[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                request.append(buffer, static_cast<std::size_t>(n));
            }
            request_ = request;
            writeBytes(connection.get(), answer_);
        });
    }
    ~OneShotServer() { finish(); }

    std::uint16_t port() const { return listener_.port(); }

    // Waits until the exchange is over (or stops waiting for one) and
    // returns the recorded request.
    std::string request()
    {
        finish();
        return request_;
    }

private:
    void finish()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }

    Listener listener_;
    std::string answer_;
    std::string request_; // written by the thread, read after the join
    std::atomic<bool> stop_ = false;
    std::thread thread_;
};

} // namespace sentrel::testing
