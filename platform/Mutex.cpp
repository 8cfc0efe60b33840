/*
 * Adds recursive ownership to Waitable. lock() waits with no limit and try_lock() with a zero
 * timeout, through waitOn. The overrides treat the mutex as ready when it is unowned or already
 * held by the caller.
 */
#include "platform/Mutex.h"

#include <cassert>

namespace platform {

void Mutex::lock()
{
    waitOn(kInfinite);
}

bool Mutex::try_lock()
{
    return waitOn(0) == WaitResult::Signalled;
}

void Mutex::unlock()
{
    auto lock = lockState();
    assert(owner_ == std::this_thread::get_id() && "Mutex unlocked by a thread that does not own it");
    // Locked twice, the first unlock leaves depth 1 and the owner unchanged.
    if (--depth_ > 0)
        return;
    owner_ = {};
    releaseWaiters();
}

bool Mutex::isReadyFor(std::thread::id thread) const
{
    return owner_ == std::thread::id() || owner_ == thread;
}

void Mutex::acquireFor(std::thread::id thread)
{
    owner_ = thread;
    ++depth_;
}

} // namespace platform
