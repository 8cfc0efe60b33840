#include "platform/SendAll.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace platform {
namespace {

// Waits until fd takes bytes again. False with errno set when it must not.
bool waitWritable(int fd, const SendWait& wait)
{
    for (;;) {
        int timeoutMs = -1;
        if (wait.deadline) {
            const auto left
                = std::chrono::ceil<std::chrono::milliseconds>(*wait.deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                errno = ETIMEDOUT;
                return false;
            }
            timeoutMs = static_cast<int>(std::min<long long>(left.count(), 60'000));
        }
        pollfd fds[2] = { { fd, POLLOUT, 0 }, { wait.cancelFd, POLLIN, 0 } };
        const int ready = ::poll(fds, wait.cancelFd >= 0 ? 2 : 1, timeoutMs);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (wait.cancelFd >= 0 && (fds[1].revents & POLLIN)) {
            errno = ECANCELED;
            return false;
        }
        // An error or hang-up is reported by the next write itself.
        if (fds[0].revents != 0)
            return true;
    }
}

} // namespace

std::size_t sendAll(int fd, std::string_view bytes, const SendWait& wait)
{
    std::size_t sent = 0;
    bool socket = true;
    // A blocking socket would sit in send() past the deadline or the
    // cancel: with either, each send only takes what fits, and the wait
    // happens in poll().
    const int flags = MSG_NOSIGNAL | (wait.deadline || wait.cancelFd >= 0 ? MSG_DONTWAIT : 0);
    while (sent < bytes.size()) {
        const char* from = bytes.data() + sent;
        const std::size_t count = bytes.size() - sent;
        const ssize_t n = socket ? ::send(fd, from, count, flags) : ::write(fd, from, count);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) {
            errno = EPIPE;
            return sent;
        }
        if (errno == EINTR)
            continue;
        if (errno == ENOTSOCK && socket) {
            socket = false;
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!waitWritable(fd, wait))
                return sent;
            continue;
        }
        return sent;
    }
    return sent;
}

} // namespace platform
