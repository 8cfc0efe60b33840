/*
 * Runs the chosen signals through a thread instead of a handler. block() masks the signals. The
 * constructor opens a signalfd for them and an eventfd for shutdown, then starts a thread that
 * polls both. Each signal is read as one siginfo and passed to the callback with a running count,
 * and a throwing callback is only logged. The destructor writes to the eventfd and joins, so the
 * callback is never running once the object is gone.
 */
#include "platform/SignalWatcher.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>

#include "platform/Log.h"
#include "platform/ThreadName.h"

namespace platform {

sigset_t SignalWatcher::block(std::initializer_list<int> signals)
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : signals)
        sigaddset(&set, signal);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

SignalWatcher::SignalWatcher(const sigset_t& signals, std::function<void(int, int)> onSignal)
    : signals_(::signalfd(-1, &signals, SFD_CLOEXEC))
    , wake_(::eventfd(0, EFD_CLOEXEC))
    , onSignal_(std::move(onSignal))
{
    if (!signals_ || !wake_)
        throw std::system_error(errno, std::generic_category(), "signal watcher");
    thread_ = std::thread([this] {
        nameThisThread("signals");
        watch();
    });
}

SignalWatcher::~SignalWatcher()
{
    const std::uint64_t one = 1;
    // Any nonzero write makes the eventfd readable, and that is what makes watch() return. The
    // written count is not checked.
    [[maybe_unused]] const auto written = ::write(wake_.get(), &one, sizeof one);
    thread_.join();
}

void SignalWatcher::watch() noexcept
{
    int count = 0;
    for (;;) {
        pollfd fds[2] = { { signals_.get(), POLLIN, 0 }, { wake_.get(), POLLIN, 0 } };
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            logf(LogLevel::Error, "platform", "signal watcher: %s", std::strerror(errno));
            return;
        }
        // The wake check comes before the read. Once the destructor has written, signals still
        // pending are no longer handed on.
        if (fds[1].revents != 0)
            return;
        signalfd_siginfo info {};
        if (::read(signals_.get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info))
            continue;
        try {
            // count rises before the call, so a handler that throws still uses up its number.
            onSignal_(static_cast<int>(info.ssi_signo), ++count);
        } catch (...) {
            logf(LogLevel::Error, "platform", "signal watcher: the handler of signal %u failed", info.ssi_signo);
        }
    }
}

} // namespace platform
