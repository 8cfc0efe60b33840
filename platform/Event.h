#pragma once
// An unnamed event shared by the threads of this process, with the
// behaviour of a Windows event: manual or automatic reset, set, reset, pulse
// and a wait with a time-out. Usable in waitAny.

#include <cstdint>

#include "platform/WaitTypes.h"
#include "platform/Waitable.h"

namespace platform {

class Event final : public Waitable {
public:
    Event(ResetMode mode, InitialState initial);

    // Signals the event. Manual reset: every waiter is released and the event
    // stays signalled. Auto reset: the oldest waiter is released and the event
    // is reset again; with no waiter it stays signalled for the next wait.
    void set();

    // Makes the event non-signalled.
    void reset();

    // Releases the threads waiting right now (manual reset: all of them; auto
    // reset: at most one) and leaves the event non-signalled either way.
    void pulse();

    // Blocks until the event is signalled (consuming the signal when
    // auto-reset) or `timeoutMs` passes (kInfinite: never).
    WaitResult wait(std::uint32_t timeoutMs);

    // All operations: any thread.

private:
    bool isReadyFor(std::thread::id thread) const override;
    void acquireFor(std::thread::id thread) override;

    const ResetMode mode_;
    bool signalled_; // guarded by the state lock
};

} // namespace platform
