#include "tunnel_client/PeerPair.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "tunnel_client/TunnelLog.h"

namespace tunnel {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kIdleLimit = std::chrono::milliseconds(kPumpIdleTimeoutMs);
// Steps one direction may take before the other gets its turn, so a fast
// direction cannot starve a slow one.
constexpr int kStepsPerTurn = 16;

// One direction of a pair: from a socket into the pipe, from the pipe into
// the other socket.
struct Direction {
    int from = -1;
    int to = -1;
    platform::UniqueFd pipeOut; // read end
    platform::UniqueFd pipeIn; // write end
    std::size_t pending = 0; // bytes in the pipe
    bool sourceEnded = false;
    // What the last turn stopped on: the poll waits for exactly that.
    bool wantRead = false;
    bool wantWrite = false;
    // Since when bytes have waited for the receiving peer without progress.
    std::optional<Clock::time_point> blockedSince;
};

enum class Turn { Waiting, More, End };

bool makePipe(Direction& direction, int bufferBytes)
{
    int ends[2];
    if (::pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    direction.pipeOut.reset(ends[0]);
    direction.pipeIn.reset(ends[1]);
    // The pipe is the direction's buffer: as large as the configured one
    // (at least a page). Where the system refuses, its default stays.
    ::fcntl(direction.pipeIn.get(), F_SETPIPE_SZ, bufferBytes);
    return true;
}

// Moves what the sockets take without waiting. Reads only into an empty
// pipe, so a read that finds nothing means an empty socket, never a full
// pipe; and reads nothing more once the pair is closing.
Turn turn(Direction& direction, std::size_t stepBytes, bool closing, bool& moved, TunnelLog& log)
{
    direction.wantRead = false;
    direction.wantWrite = false;
    for (int step = 0; step < kStepsPerTurn; ++step) {
        bool progress = false;
        if (direction.pending > 0) {
            const ssize_t n = ::splice(direction.pipeOut.get(), nullptr, direction.to, nullptr, direction.pending,
                SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
            if (n > 0) {
                direction.pending -= static_cast<std::size_t>(n);
                direction.blockedSince.reset();
                progress = true;
            } else if (n < 0 && errno == EINTR) {
                continue;
            } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                direction.wantWrite = true;
                if (!direction.blockedSince)
                    direction.blockedSince = Clock::now();
            } else {
                log.log(4, "Error sending to socket", std::nullopt, std::nullopt, n < 0 ? errno : 0);
                return Turn::End;
            }
        }
        if (!closing && !direction.sourceEnded && direction.pending == 0) {
            const ssize_t n = ::splice(
                direction.from, nullptr, direction.pipeIn.get(), nullptr, stepBytes, SPLICE_F_NONBLOCK | SPLICE_F_MOVE);
            if (n > 0) {
                direction.pending += static_cast<std::size_t>(n);
                progress = true;
            } else if (n == 0) {
                log.log(4, "Connection closed by peer");
                direction.sourceEnded = true;
            } else if (errno == EINTR) {
                continue;
            } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
                direction.wantRead = true;
            } else {
                log.log(4, "Error receiving from socket", std::nullopt, std::nullopt, errno);
                return Turn::End;
            }
        }
        if (!progress)
            return Turn::Waiting;
        moved = true;
    }
    return Turn::More;
}

void setNonBlocking(int fd)
{
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0)
        ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// The loop of pumpPair; returns when the pair is to end.
void pump(PeerPair& pair, int bufferBytes, TunnelLog& log)
{
    const int data = pair.dataSocket.get();
    const int internal = pair.internalSocket.get();
    setNonBlocking(data);
    setNonBlocking(internal);
    Direction directions[2];
    directions[0].from = data;
    directions[0].to = internal;
    directions[1].from = internal;
    directions[1].to = data;
    for (auto& direction : directions) {
        if (!makePipe(direction, bufferBytes)) {
            log.log(1, "Error creating data pump pipe, terminating data/peer connection pair", std::nullopt,
                std::nullopt, errno);
            return;
        }
    }
    const std::size_t stepBytes = static_cast<std::size_t>(bufferBytes > 0 ? bufferBytes : 1);

    bool closing = false;
    Clock::time_point lastMoved = Clock::now();
    for (;;) {
        bool moved = false;
        bool more = false;
        for (auto& direction : directions) {
            const Turn result = turn(direction, stepBytes, closing, moved, log);
            if (result == Turn::End)
                return;
            more = more || result == Turn::More;
            // One side has closed: what the other side is still owed goes
            // out, then the pair ends.
            closing = closing || direction.sourceEnded;
        }
        const Clock::time_point now = Clock::now();
        if (moved)
            lastMoved = now;
        if (closing && directions[0].pending == 0 && directions[1].pending == 0)
            return;

        Clock::time_point limit = lastMoved + kIdleLimit;
        bool limitIsBlockedSend = false;
        for (const auto& direction : directions) {
            if (direction.blockedSince && *direction.blockedSince + kIdleLimit < limit) {
                limit = *direction.blockedSince + kIdleLimit;
                limitIsBlockedSend = true;
            }
        }
        if (now >= limit) {
            if (limitIsBlockedSend)
                log.log(2, "Timed out waiting for the peer to take pumped data, terminating data/peer connection pair");
            else
                log.log(2, "Timed out waiting on data to be pumped, terminating data/peer connection pair");
            return;
        }

        // Only what a turn stopped on is polled, so a socket with nothing
        // to do cannot wake the loop over and over.
        pollfd entries[2];
        const int sockets[2] = { data, internal };
        for (int i = 0; i < 2; ++i) {
            const Direction& reading = directions[i];
            const Direction& writing = directions[1 - i];
            const short events
                = static_cast<short>((reading.wantRead ? POLLIN : 0) | (writing.wantWrite ? POLLOUT : 0));
            entries[i] = { events != 0 ? sockets[i] : -1, events, 0 };
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(limit - now).count();
        const int ready = ::poll(entries, 2, more ? 0 : static_cast<int>(left));
        if (ready < 0 && errno != EINTR) {
            log.log(1, "Error on data pump select, terminating data/peer connection pair", std::nullopt, std::nullopt,
                errno);
            return;
        }
    }
}

} // namespace

void pumpPair(PeerPair pair, int bufferBytes, TunnelLog& log)
{
    log.log(3, "Data pump thread started ...");
    log.log(3, "Pumping data on LL data/internal server connection");
    pump(pair, bufferBytes, log);
    log.log(3, "Done pumping data on LL data/internal server connection");
    pair.dataSocket.reset();
    pair.internalSocket.reset();
    log.log(3, "Data pump thread exited ...");
}

bool startPump(PeerPair pair, int bufferBytes, std::shared_ptr<TunnelLog> log)
{
    // When the thread cannot be created the lambda is dropped, and with it
    // the pair: both sockets close.
    auto owned = std::make_unique<PeerPair>(std::move(pair));
    try {
        std::thread([owned = std::move(owned), bufferBytes, log]() mutable noexcept {
            try {
                pumpPair(std::move(*owned), bufferBytes, *log);
            } catch (const std::exception&) {
                // Only allocation can throw here; the pair's sockets close
                // with `owned`.
            }
        }).detach();
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

} // namespace tunnel
