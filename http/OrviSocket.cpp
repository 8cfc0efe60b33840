/*
 * Wraps POSIX TCP calls for the HTTP server. OrviSocket keeps its descriptor in a shared_ptr, so
 * copies share it, and it reads lines by peeking before taking them, so a later body read starts
 * exactly after the header. SocketServer binds and listens on all IPv4 addresses, and its accept
 * loop uses classifyAcceptError to turn each errno into skip, pause, return null or throw.
 * shutdown() lets another thread break a blocked accept, and gracefulClose ends a CGI exchange by
 * half-closing and draining. Creation, bind and listener failures are thrown as C strings, which
 * the server's run() catches apart from std::exception.
 */
#include "http/OrviSocket.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/Log.h"
#include "platform/SendAll.h"

namespace http {

OrviSocket::OrviSocket()
{
    // SOCK_CLOEXEC closes the descriptor across exec, so a child process started later does not
    // inherit it.
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd)
        throw "INVALID_SOCKET";
    fd_ = std::make_shared<platform::UniqueFd>(std::move(fd));
}

OrviSocket::OrviSocket(platform::UniqueFd fd)
    : fd_(std::make_shared<platform::UniqueFd>(std::move(fd)))
{
}

void OrviSocket::close()
{
    // Resets the one UniqueFd that all copies share, so the change reaches every copy, not just
    // this object.
    if (fd_)
        fd_->reset();
}

bool OrviSocket::receiveLine(std::string& out, std::size_t maxBytes)
{
    // Looks ahead for the LF and then takes exactly the line, so no byte
    // after it is consumed (the body and the module read on from there),
    // in two calls per line rather than one per byte.
    char buffer[1024];
    for (;;) {
        // Together with the room bound below, this keeps out from growing past maxBytes: with
        // maxBytes 10 and 8 bytes already held, at most 2 more are peeked.
        if (out.size() >= maxBytes)
            return false;
        const std::size_t room = std::min(sizeof buffer, maxBytes - out.size());
        // MSG_PEEK leaves the bytes queued, so nothing is consumed until the line end is known.
        const ssize_t seen = ::recv(handle(), buffer, room, MSG_PEEK);
        if (seen <= 0) {
            if (seen < 0 && errno == EINTR)
                continue;
            return false;
        }
        const void* lf = std::memchr(buffer, '\n', static_cast<std::size_t>(seen));
        // For the peeked bytes "GET /\r\nHost", the LF is at index 6, so take is 7 and "Host"
        // stays queued for the next read.
        const std::size_t take
            = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - buffer) + 1 : static_cast<std::size_t>(seen);
        const ssize_t n = ::recv(handle(), buffer, take, 0);
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
        // If recv returned fewer than take bytes, the loop peeks again and finds the same LF
        // further on.
        if (lf && static_cast<std::size_t>(n) == take)
            return true;
    }
}

bool OrviSocket::receiveBytes(std::string& out)
{
    for (;;) {
        int waiting = 0;
        // FIONREAD reports the bytes already queued; when it is zero the method returns at once
        // instead of blocking.
        if (::ioctl(handle(), FIONREAD, &waiting) != 0)
            return false;
        if (waiting <= 0)
            return true;
        char buffer[1024];
        const ssize_t n
            = ::recv(handle(), buffer, std::min<std::size_t>(sizeof buffer, static_cast<std::size_t>(waiting)), 0);
        if (n <= 0)
            return false;
        out.append(buffer, static_cast<std::size_t>(n));
    }
}

void OrviSocket::sendLine(std::string line)
{
    line.push_back('\n');
    sendBytes(line);
}

long OrviSocket::sendBytes(const std::string& bytes)
{
    const std::size_t sent = platform::sendAll(handle(), bytes);
    // Only a send of nothing for a non-empty input counts as an error; a partial count is returned
    // as it is.
    if (sent == 0 && !bytes.empty())
        return -1;
    return static_cast<long>(sent);
}

void OrviSocket::setReceiveTimeout(int timeoutMs)
{
    // 1500 ms gives {1 s, 500000 µs}; a timeout of 0 means SO_RCVTIMEO never times out.
    timeval tv { timeoutMs / 1000, (timeoutMs % 1000) * 1000 };
    ::setsockopt(handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

SocketServer::SocketServer(int port, int backlog, int mode)
{
    const int yes = 1;
    // A restarted program must get its port back at once, not after TIME_WAIT.
    ::setsockopt(handle(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    // In mode 1, accept4 fails with EAGAIN when nothing is queued, and accept() returns null.
    if (mode == 1) {
        const int flags = ::fcntl(handle(), F_GETFL);
        ::fcntl(handle(), F_SETFL, flags | O_NONBLOCK);
    }
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    // Port 0 lets the kernel choose a port, which port() reads back.
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::bind(handle(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close();
        throw "INVALID_SOCKET";
    }
    ::listen(handle(), backlog);
}

AcceptFailure classifyAcceptError(int error) noexcept
{
    switch (error) {
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return AcceptFailure::NothingWaiting;
    case EINTR:
    case ECONNABORTED: // reset while it was queued
    case EPERM: // refused by firewall rules
    // Network errors already pending on the new connection: Linux hands them
    // to accept(), and they say nothing about the listening socket.
    case ENETDOWN:
    case EPROTO:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
        return AcceptFailure::Retry;
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
        return AcceptFailure::RetryAfterPause;
    default: // EBADF, EINVAL (shut down or not listening), ENOTSOCK, EFAULT...
        return AcceptFailure::ListenerGone;
    }
}

std::unique_ptr<OrviSocket> SocketServer::accept()
{
    bool shortageReported = false;
    for (;;) {
        platform::UniqueFd fd(::accept4(handle(), nullptr, nullptr, SOCK_CLOEXEC));
        if (fd)
            return std::make_unique<OrviSocket>(std::move(fd));
        // Saved at once, because the logging and strerror calls below may change errno.
        const int error = errno;
        switch (classifyAcceptError(error)) {
        case AcceptFailure::NothingWaiting:
            return nullptr;
        case AcceptFailure::Retry:
            continue;
        case AcceptFailure::RetryAfterPause:
            // The connection stays queued until descriptors are free again.
            if (!shortageReported) {
                // Reported once per accept() call, however long the shortage lasts.
                platform::logf(platform::LogLevel::Warning, "http", "accept: %s; trying again", std::strerror(error));
                shortageReported = true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(kAcceptPauseMs));
            continue;
        case AcceptFailure::ListenerGone:
            // Only ListenerGone reaches the throw; every other case returns or continues.
            break;
        }
        throw "Invalid Socket";
    }
}

int SocketServer::port() const
{
    sockaddr_in address {};
    socklen_t length = sizeof address;
    if (::getsockname(handle(), reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return -1;
    return ntohs(address.sin_port);
}

void SocketServer::shutdown()
{
    ::shutdown(handle(), SHUT_RDWR);
}

void gracefulClose(int socketHandle)
{
    ::shutdown(socketHandle, SHUT_WR);
    for (;;) {
        pollfd p { socketHandle, POLLIN, 0 };
        // Each chunk received starts a new 5-second wait, so a peer that keeps sending keeps this
        // loop going.
        const int ready = ::poll(&p, 1, 5000);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return;
        char discard[1024];
        if (::recv(socketHandle, discard, sizeof discard, 0) <= 0)
            return;
    }
}

} // namespace http
