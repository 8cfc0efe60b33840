/*
 * Runs one thread that polls an eventfd and every slot's state pipe, turning the clients' state
 * lines into a connected flag per slot and reporting their count. watch() puts a pipe in handed_
 * under lock_ and raises the eventfd; the thread moves it into slots_, which only it touches once
 * started. The destructor sets ending_ and raises the eventfd, so the thread returns at that
 * wake-up and is joined.
 */
#include "supervisor/ConnectionWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <string_view>
#include <system_error>

#include "platform/Log.h"
#include "platform/ThreadName.h"
#include "tunnel_client/StateChannel.h"

namespace supervisor {

namespace {

// A line longer than either state line is none of ours.
constexpr std::size_t kLongestLine = 64;

} // namespace

ConnectionWatch::ConnectionWatch(std::size_t slots, Listener listener)
    : listener_(std::move(listener))
    , wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    , handed_(slots)
    , slots_(slots)
{
}

ConnectionWatch::~ConnectionWatch()
{
    {
        std::lock_guard guard(lock_);
        ending_ = true;
    }
    if (thread_.joinable()) {
        const std::uint64_t one = 1;
        // Without this write the thread would stay in poll with no timeout, and the join would
        // never return.
        [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
        thread_.join();
    }
}

platform::Result<void> ConnectionWatch::start()
{
    assert(!thread_.joinable());
    if (!wake_)
        return platform::Failure { "no eventfd" };
    try {
        thread_ = std::thread([this] {
            platform::nameThisThread("relay-watch");
            run();
        });
    } catch (const std::system_error& error) {
        return platform::Failure { error.what() };
    }
    return {};
}

void ConnectionWatch::watch(std::size_t slot, platform::UniqueFd stateRead)
{
    assert(slot < handed_.size());
    {
        std::lock_guard guard(lock_);
        // A second hand-over before the thread looks replaces the first one not yet taken.
        handed_[slot] = std::move(stateRead);
    }
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(wake_.get(), &one, sizeof one);
}

bool ConnectionWatch::takeHandedPipes()
{
    std::uint64_t count = 0;
    // Reading resets the eventfd's counter, so several watch() calls give one wake-up; it is
    // non-blocking, so an empty counter does not stall.
    [[maybe_unused]] const ssize_t read = ::read(wake_.get(), &count, sizeof count);
    std::lock_guard guard(lock_);
    for (std::size_t i = 0; i < slots_.size(); ++i) {
        if (!handed_[i])
            continue;
        // A new client: whatever its predecessor said no longer holds.
        slots_[i].pipe = std::move(*handed_[i]);
        slots_[i].connected = false;
        slots_[i].partial.clear();
        handed_[i].reset();
    }
    // ending_ is read after the pipes are taken, under the same lock.
    return !ending_;
}

void ConnectionWatch::drain(Slot& slot)
{
    char bytes[256];
    for (;;) {
        const ssize_t n = ::read(slot.pipe.get(), bytes, sizeof bytes);
        if (n < 0 && errno == EINTR)
            continue;
        // All that was written so far has been read; the pipe stays open for later lines.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        if (n <= 0) {
            // The client has ended (or the pipe failed): not connected until
            // a new client says so.
            slot.pipe.reset();
            slot.connected = false;
            slot.partial.clear();
            return;
        }
        slot.partial.append(bytes, static_cast<std::size_t>(n));
        std::size_t end;
        // Each complete line is compared with its newline: "abc\nde" yields "abc\n" and leaves
        // "de" for the next read.
        while ((end = slot.partial.find('\n')) != std::string::npos) {
            const std::string_view line(slot.partial.data(), end + 1);
            if (line == tunnel::kConnectedLine)
                slot.connected = true;
            else if (line == tunnel::kDisconnectedLine)
                slot.connected = false;
            slot.partial.erase(0, end + 1);
        }
        // A client writing no newline cannot make partial grow without end; what follows is read
        // as a new line.
        if (slot.partial.size() > kLongestLine)
            slot.partial.clear();
    }
}

void ConnectionWatch::publish()
{
    int connected = 0;
    for (const Slot& slot : slots_)
        connected += slot.connected ? 1 : 0;
    // reported_ starts at 0, so the listener is first called when some client connects.
    if (connected == reported_)
        return;
    reported_ = connected;
    if (!listener_)
        return;
    // reported_ is already updated: a listener that throws is not called again for the same count.
    try {
        listener_(connected);
    } catch (const std::exception& error) {
        platform::logf(platform::LogLevel::Error, "supervisor", "the connection listener failed: %s", error.what());
    }
}

void ConnectionWatch::run() noexcept
{
    std::vector<pollfd> entries;
    std::vector<std::size_t> slotOf; // the slot of each entry after the first
    try {
        // Reserved once, so the push_back calls of the loop need no allocation; if reserving
        // fails, the thread ends and nothing is reported.
        entries.reserve(slots_.size() + 1);
        slotOf.reserve(slots_.size());
    } catch (const std::exception&) {
        return;
    }
    for (;;) {
        entries.clear();
        slotOf.clear();
        // Entry 0 is always the eventfd; entry e > 0 belongs to slot slotOf[e - 1].
        entries.push_back({ wake_.get(), POLLIN, 0 });
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!slots_[i].pipe)
                continue;
            entries.push_back({ slots_[i].pipe.get(), POLLIN, 0 });
            slotOf.push_back(i);
        }
        // A hung-up pipe also sets revents, and draining it then reads the end.
        if (::poll(entries.data(), entries.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            platform::logf(platform::LogLevel::Error, "supervisor", "watching the tunnel clients failed: %s",
                std::strerror(errno));
            return;
        }
        try {
            // The clients' lines before the hand-overs: a line still in the
            // old pipe of a relaunched slot must not count for the new
            // client.
            for (std::size_t e = 1; e < entries.size(); ++e)
                if (entries[e].revents != 0)
                    drain(slots_[slotOf[e - 1]]);
            if (entries[0].revents != 0 && !takeHandedPipes())
                return;
            publish();
        } catch (const std::exception&) {
            // Only a line's few bytes are allocated; the next round reads on.
        }
    }
}

} // namespace supervisor
