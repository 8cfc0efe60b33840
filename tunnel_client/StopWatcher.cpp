#include "tunnel_client/StopWatcher.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace tunnel {

StopWatcher::StopWatcher(platform::NamedEvent& stopEvent)
    : stopEvent_(stopEvent)
    , raised_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    try {
        thread_ = std::thread([this] { watch(); });
    } catch (const std::system_error&) {
        raise();
    }
}

StopWatcher::~StopWatcher()
{
    ending_ = true;
    if (thread_.joinable())
        thread_.join();
}

bool StopWatcher::stopped(int timeoutMs) const
{
    // Without its descriptor the watcher cannot report; say stopped rather
    // than run a client nobody could end.
    if (!raised_)
        return true;
    pollfd entry { raised_.get(), POLLIN, 0 };
    int ready;
    while ((ready = ::poll(&entry, 1, timeoutMs)) < 0 && errno == EINTR) { }
    return ready > 0;
}

void StopWatcher::watch() noexcept
{
    while (!ending_) {
        // Waiting all the time, not looking now and then, so a signal that
        // is soon reset again is still seen: the gap between two slices is
        // a few microseconds.
        if (stopEvent_.wait(kSliceMs) == platform::WaitResult::Signalled) {
            raise();
            return;
        }
    }
}

void StopWatcher::raise() noexcept
{
    if (!raised_)
        return;
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t written = ::write(raised_.get(), &one, sizeof one);
}

} // namespace tunnel
