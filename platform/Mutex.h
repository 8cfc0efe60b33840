#pragma once
// A mutex with the behaviour of a Windows mutex: the owning thread may lock
// it again (it stays locked until unlocked as often), and a wait on it can be
// combined with waits on events (waitAny). Meets std::Lockable, so
// std::lock_guard and std::unique_lock work with it.

#include <cstddef>
#include <thread>

#include "platform/Waitable.h"

namespace platform {

class Mutex final : public Waitable {
public:
    // Created unowned.
    Mutex() = default;

    // Blocks until the calling thread owns the mutex.
    void lock();

    // Owns the mutex if that is possible without blocking.
    bool try_lock();

    // Gives up one level of ownership; the calling thread must own the mutex.
    // At the last level the oldest blocked waiter becomes the owner.
    void unlock();

    // All operations: any thread.

private:
    bool isReadyFor(std::thread::id thread) const override;
    void acquireFor(std::thread::id thread) override;

    std::thread::id owner_; // guarded by the state lock; default id: unowned
    std::size_t depth_ = 0; // guarded by the state lock; times locked by owner_
};

} // namespace platform
