#include "platform/Event.h"

namespace platform {

Event::Event(ResetMode mode, InitialState initial)
    : mode_(mode)
    , signalled_(initial == InitialState::Signalled)
{
}

void Event::set()
{
    auto lock = lockState();
    signalled_ = true;
    releaseWaiters();
}

void Event::reset()
{
    auto lock = lockState();
    signalled_ = false;
}

void Event::pulse()
{
    // Only threads already queued can be released while the lock is held, so
    // signalling, releasing and resetting in one go reaches exactly the
    // current waiters.
    auto lock = lockState();
    signalled_ = true;
    releaseWaiters();
    signalled_ = false;
}

WaitResult Event::wait(std::uint32_t timeoutMs)
{
    return waitOn(timeoutMs);
}

bool Event::isReadyFor(std::thread::id) const
{
    return signalled_;
}

void Event::acquireFor(std::thread::id)
{
    if (mode_ == ResetMode::Auto)
        signalled_ = false;
}

} // namespace platform
