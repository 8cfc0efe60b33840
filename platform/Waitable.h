#pragma once
// Base of the in-process objects a thread can block on (Mutex, Event), so
// that one wait can cover several of them (waitAny).
//
// The state of every Waitable in the process is guarded by one lock. That
// makes a wait on several objects see and take them atomically, and lets a
// state change hand the object straight to the oldest blocked thread it can
// satisfy, so nothing is lost between waking up and looking again.
// Implemented in WaitAny.cpp, together with the wait itself.

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "platform/WaitTypes.h"

namespace platform {

class Waitable {
public:
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;

    // Number of threads blocked on this object right now; for diagnostics and
    // for tests that need to know a waiter has arrived. Any thread.
    std::size_t waiterCount() const;

protected:
    Waitable() = default;
    // Nobody may be blocked on an object that goes away.
    ~Waitable();

    // The one lock that guards the state of every Waitable (the members of
    // derived classes say "guarded by the state lock").
    static std::unique_lock<std::mutex> lockState();

    // Call with the state lock held after the object may have become ready:
    // satisfies blocked threads, oldest first, for as long as it is ready for
    // them.
    void releaseWaiters();

    // Blocks the calling thread on this object alone.
    WaitResult waitOn(std::uint32_t timeoutMs);

private:
    friend std::optional<std::size_t> waitAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs);

    // Whether a wait by `thread` would succeed now. State lock held.
    virtual bool isReadyFor(std::thread::id thread) const = 0;
    // Takes the object for `thread` (owns a mutex, consumes an auto-reset
    // signal). Only after isReadyFor(thread). State lock held.
    virtual void acquireFor(std::thread::id thread) = 0;

    struct WaitBlock;
    struct WaitEntry;
    static void satisfy(WaitEntry& entry);
    void append(WaitEntry& entry);
    void remove(WaitEntry& entry);

    WaitEntry* firstWaiter_ = nullptr; // guarded by the state lock
    WaitEntry* lastWaiter_ = nullptr; // guarded by the state lock
};

} // namespace platform
