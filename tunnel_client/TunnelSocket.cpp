/*
 * Network steps for the tunnel client, all built on waitFor, a poll over one descriptor plus a
 * cancel descriptor with a deadline. resolveHost reads numeric addresses directly and runs name
 * look-ups on a detached thread that signals through an eventfd; connectTo uses it for a
 * non-blocking connect. sendMessage and receiveMessage move ControlMessage frames over the
 * resulting socket, and each receive uses one deadline for the whole message.
 */
#include "tunnel_client/TunnelSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/Owned.h"
#include "platform/SendAll.h"
#include "tunnel_client/TunnelLog.h"

namespace tunnel {
namespace {

using AddressList = platform::Owned<addrinfo, freeaddrinfo>;

// hints ask only for IPv4 stream addresses, so ai_addr is a sockaddr_in and copying
// sizeof(sockaddr_in) from the first entry is valid.
std::optional<in_addr> firstAddress(const std::string& host, int flags)
{
    addrinfo hints {};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = flags;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found)
        return std::nullopt;
    AddressList addresses(found);
    sockaddr_in address {};
    std::memcpy(&address, addresses->ai_addr, sizeof address);
    return address.sin_addr;
}

// One name look-up, shared by the waiting caller and the helper thread: the
// last of the two to let go frees it, so a caller that gave up owes the
// helper nothing.
struct Lookup {
    std::string host;
    // Non-blocking, and written only once by the helper after `address` is stored, so readable
    // means the answer is in place.
    platform::UniqueFd done { ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK) }; // readable once answered
    std::mutex lock;
    std::optional<in_addr> address; // guarded by lock
};

// Reads exactly `size` bytes into `out` before `deadline`.
bool receiveExactly(int fd, char* out, std::size_t size, Deadline deadline)
{
    std::size_t got = 0;
    while (got < size) {
        // MSG_DONTWAIT keeps the recv from blocking even on a blocking socket; all waiting is done
        // by poll under the deadline.
        const ssize_t n = ::recv(fd, out + got, size - got, MSG_DONTWAIT);
        if (n > 0) {
            got += static_cast<std::size_t>(n);
            continue;
        }
        // A peer that closes counts as failure even after part of the message has arrived.
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            return false;
        // No cancel descriptor here: the wait is bounded only by the deadline passed in.
        if (waitFor(fd, POLLIN, deadline, kNoCancel) != WaitOutcome::Ready)
            return false;
    }
    return true;
}

} // namespace

int millisecondsUntil(Deadline deadline)
{
    // Deadline::max() means no limit, and -1 makes poll wait indefinitely.
    if (deadline == Deadline::max())
        return -1;
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero())
        return 0;
    // Rounding up: 1.2 ms left gives 2, never 1. The cap at one billion keeps the count inside
    // int.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > 1'000'000'000 ? 1'000'000'000 : static_cast<int>(ms);
}

WaitOutcome waitFor(int fd, short events, Deadline deadline, int cancelFd)
{
    for (;;) {
        // With cancelFd at kNoCancel (-1), poll ignores that entry, so only `fd` and the deadline
        // matter.
        pollfd entries[2] = { { cancelFd, POLLIN, 0 }, { fd, events, 0 } };
        const int ready = ::poll(entries, 2, millisecondsUntil(deadline));
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return WaitOutcome::Failed;
        }
        // The cancel entry is checked first, so a stop wins over a ready socket.
        if (entries[0].revents != 0)
            return WaitOutcome::Cancelled;
        if (entries[1].revents != 0)
            return WaitOutcome::Ready;
        // A zero return from poll, or an EINTR restart, loops with the remaining time recomputed
        // until the deadline has really passed.
        if (Clock::now() >= deadline)
            return WaitOutcome::TimedOut;
    }
}

std::optional<in_addr> resolveHost(const std::string& host, Deadline deadline, int cancelFd)
{
    // Numeric addresses are read without a helper thread.
    if (const auto numeric = firstAddress(host, AI_NUMERICHOST))
        return numeric;
    // An empty name would ask the resolver for the local host; the control
    // loop treats it as a name that does not resolve.
    if (host.empty())
        return std::nullopt;
    // The lambda holds its own shared_ptr, so if this caller returns on timeout or cancel, Lookup
    // stays alive until the helper has finished writing into it.
    auto lookup = std::make_shared<Lookup>();
    lookup->host = host;
    if (!lookup->done)
        return std::nullopt;
    try {
        // Failure to start the thread throws system_error, which is turned into a failed look-up.
        std::thread([lookup]() noexcept {
            auto address = firstAddress(lookup->host, 0);
            {
                std::lock_guard guard(lookup->lock);
                lookup->address = address;
            }
            const std::uint64_t one = 1;
            [[maybe_unused]] const ssize_t written = ::write(lookup->done.get(), &one, sizeof one);
        }).detach();
    } catch (const std::system_error&) {
        return std::nullopt;
    }
    // On timeout, cancel or a poll failure the helper is abandoned and runs to its own end.
    if (waitFor(lookup->done.get(), POLLIN, deadline, cancelFd) != WaitOutcome::Ready)
        return std::nullopt;
    std::lock_guard guard(lookup->lock);
    return lookup->address;
}

platform::UniqueFd connectTo(const std::string& host, std::uint16_t port, int bufferBytes, TunnelLog& log,
    Deadline deadline, int cancelFd, ConnectFailure* failure)
{
    ConnectFailure ignored;
    ConnectFailure& why = failure ? *failure : ignored;
    const auto address = resolveHost(host, deadline, cancelFd);
    if (!address) {
        // A zero-length wait on cancelFd tells a stop apart from a real resolve failure; only the
        // latter is logged.
        const bool cancelled
            = cancelFd >= 0 && waitFor(cancelFd, POLLIN, Clock::now(), kNoCancel) == WaitOutcome::Ready;
        why = cancelled ? ConnectFailure::Cancelled : ConnectFailure::Resolve;
        if (!cancelled)
            log.log(4, "Cannot resolve host name", host);
        return {};
    }
    // From here on, every early return is a connect failure unless the wait below is cancelled.
    why = ConnectFailure::Connect;
    sockaddr_in target {};
    target.sin_family = AF_INET;
    target.sin_addr = *address;
    target.sin_port = htons(port);

    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd)
        return {};
    // Before the connect, so the window scale offered in the handshake fits
    // the receive buffer.
    const int on = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
    // A non-blocking connect can still finish at once, for example to a local address.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0)
        return fd;
    // EINTR is handled like EINPROGRESS: the connect goes on in the background and the POLLOUT
    // wait picks up its outcome.
    if (errno != EINPROGRESS && errno != EINTR)
        return {};
    switch (waitFor(fd.get(), POLLOUT, deadline, cancelFd)) {
    case WaitOutcome::Ready:
        break;
    case WaitOutcome::Cancelled:
        why = ConnectFailure::Cancelled;
        return {};
    case WaitOutcome::TimedOut:
    case WaitOutcome::Failed:
        return {};
    }
    int error = 0;
    socklen_t size = sizeof error;
    // Writability alone does not mean success; SO_ERROR carries the outcome of the background
    // connect, for example a refusal.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0)
        return {};
    return fd;
}

bool sendMessage(int fd, const ControlMessage& message, Deadline deadline, int cancelFd)
{
    const auto wire = message.serialize();
    // A message that cannot be serialised is never partly sent.
    if (!wire)
        return false;
    platform::SendWait wait;
    if (deadline != Deadline::max())
        wait.deadline = deadline;
    wait.cancelFd = cancelFd;
    // A short count means the connection failed, the deadline passed or the cancel fired, so
    // anything less than the full frame is false.
    return platform::sendAll(fd, *wire, wait) == wire->size();
}

std::optional<ControlMessage> receiveMessage(int fd, int timeoutMs)
{
    // A single deadline covers header and payload: a header that takes 15 s leaves the payload 5 s
    // of the 20 s limit.
    const Deadline deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char header[ControlMessage::kHeaderBytes];
    if (!receiveExactly(fd, header, sizeof header, deadline))
        return std::nullopt;
    ControlMessage message;
    message.command = header[0];
    message.code = static_cast<unsigned char>(header[1]);
    // The length byte is unsigned: 128 to 255 announce that many bytes.
    message.length = static_cast<unsigned char>(header[2]);
    // The header's length byte can be 0, giving an empty payload with no further read.
    std::string payload(message.length, '\0');
    if (!receiveExactly(fd, payload.data(), payload.size(), deadline))
        return std::nullopt;
    // Cut at the first NUL, so "5000" followed by padding zeros becomes "5000", while
    // message.length keeps the announced count.
    payload.resize(std::strlen(payload.c_str()));
    message.payload = std::move(payload);
    return message;
}

} // namespace tunnel
