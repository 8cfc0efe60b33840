#include "tunnel_client/StateReporter.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "tunnel_client/StateChannel.h"

namespace tunnel {

StateReporter::StateReporter(platform::UniqueFd fd)
    : fd_(std::move(fd))
{
    if (!fd_)
        return;
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0 || ::fcntl(fd_.get(), F_SETFD, FD_CLOEXEC) < 0)
        fd_.reset(); // a descriptor that might block the loop is worse than none
}

StateReporter StateReporter::fromEnvironment()
{
    const char* text = std::getenv(kStateFdVariable);
    if (!text)
        return {};
    const std::string_view digits(text);
    int fd = -1;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
    // Standard output and error are never ours to take.
    if (error != std::errc() || end != digits.data() + digits.size() || fd <= STDERR_FILENO || ::fcntl(fd, F_GETFD) < 0)
        return {};
    return StateReporter(platform::UniqueFd(fd));
}

void StateReporter::report(ControlConnection state)
{
    if (!fd_ || written_ == state)
        return;
    const std::string_view line = state == ControlConnection::Up ? kConnectedLine : kDisconnectedLine;
    // Shorter than PIPE_BUF: written whole or not at all.
    const ssize_t written = ::write(fd_.get(), line.data(), line.size());
    if (written == static_cast<ssize_t>(line.size())) {
        written_ = state;
    } else if (written < 0 && (errno == EAGAIN || errno == EINTR)) {
        // A full pipe: the reader is behind. The next change writes again.
        written_.reset();
    } else {
        // Nobody reads (EPIPE), or the descriptor is no pipe of ours.
        fd_.reset();
    }
}

} // namespace tunnel
