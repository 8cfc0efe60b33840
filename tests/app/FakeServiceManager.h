/*
 * Binds a datagram socket at a path inside a scratch folder and starts a thread that reads it
 * until the destructor signals an eventfd and joins. The receiving thread appends under a mutex,
 * and readers copy the whole list under that mutex. lines(), linesStarting() and received() each
 * work on that copy, splitting every datagram at newlines, so a check never blocks the receiver
 * for long.
 */
#pragma once
// Stands in for systemd's notification socket: a Unix datagram socket bound
// in a folder of the test's own, whose path goes into NOTIFY_SOCKET. Records
// every datagram with the time it came.

#include "platform/UniqueFd.h"
#include "tests/support/ScratchFolder.h"

#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace sentrel::testing {

class FakeServiceManager {
public:
    using Clock = std::chrono::steady_clock;
    struct Message {
        std::string text;
        Clock::time_point when;
    };

    // Members are initialised in declaration order: folder_ exists before path_ is built from it,
    // and thread_ is only default-constructed here, so it is started after bind succeeds.
    FakeServiceManager()
        : path_((folder_ / "notify").string())
        , socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0))
        , wake_(::eventfd(0, EFD_CLOEXEC))
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // sun_path needs room for the terminating NUL, so a path exactly sizeof sun_path long is
        // refused. Throwing before thread_ starts leaves nothing to join.
        if (!socket_ || !wake_ || path_.size() >= sizeof address.sun_path)
            throw std::runtime_error("no notification socket");
        std::memcpy(address.sun_path, path_.c_str(), path_.size() + 1);
        if (::bind(socket_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot bind the notification socket");
        thread_ = std::thread([this] { receive(); });
    }
    ~FakeServiceManager()
    {
        // Adding one to the eventfd counter makes wake_ readable, which ends receive(). Datagrams
        // still unread at that moment are dropped.
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
    FakeServiceManager(const FakeServiceManager&) = delete;
    FakeServiceManager& operator=(const FakeServiceManager&) = delete;

    // For NOTIFY_SOCKET.
    const std::string& path() const { return path_; }

    std::vector<Message> messages() const
    {
        std::lock_guard lock(lock_);
        return messages_;
    }
    // Each "KEY=value" line of each datagram, in order.
    std::vector<Message> lines() const
    {
        std::vector<Message> out;
        for (const auto& message : messages()) {
            std::size_t start = 0;
            while (start < message.text.size()) {
                const std::size_t end = message.text.find('\n', start);
                // When no newline follows, end is npos and end - start wraps, so substr takes the
                // rest. For example, "READY=1\nSTATUS=x" gives two lines, and a trailing newline
                // adds no empty line.
                out.push_back({ message.text.substr(start, end - start), message.when });
                if (end == std::string::npos)
                    break;
                start = end + 1;
            }
        }
        return out;
    }
    // Lines that begin with `prefix` ("STATUS=", "WATCHDOG=1").
    std::vector<Message> linesStarting(std::string_view prefix) const
    {
        std::vector<Message> out;
        for (auto& line : lines())
            if (line.text.rfind(prefix, 0) == 0)
                out.push_back(std::move(line));
        return out;
    }
    bool received(std::string_view line) const
    {
        for (const auto& each : lines())
            if (each.text == line)
                return true;
        return false;
    }

private:
    void receive()
    {
        for (;;) {
            pollfd waits[] = { { socket_.get(), POLLIN, 0 }, { wake_.get(), POLLIN, 0 } };
            // Any poll error, EINTR included, ends the thread. The wake check comes before
            // reading, so a datagram that arrives together with the wake is not recorded.
            if (::poll(waits, 2, -1) < 0 || waits[1].revents != 0)
                return;
            char buffer[4096];
            // A datagram longer than the buffer is cut to 4096 bytes. A failed or empty read just
            // waits again.
            const ssize_t got = ::recv(socket_.get(), buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0)
                continue;
            std::lock_guard lock(lock_);
            messages_.push_back({ std::string(buffer, static_cast<std::size_t>(got)), Clock::now() });
        }
    }

    sentrel::testing::ScratchFolder folder_;
    const std::string path_;
    platform::UniqueFd socket_;
    platform::UniqueFd wake_;
    mutable std::mutex lock_;
    std::vector<Message> messages_; // guarded by lock_
    std::thread thread_;
};

} // namespace sentrel::testing
