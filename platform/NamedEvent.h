#pragma once
// An event shared between processes by name, with the behaviour of a Windows
// named event: the first open creates it, later opens (in any process) get
// the same event with its state untouched, and it goes away with its last
// holder, so the next open after that starts fresh. A holder that crashes,
// even inside set or wait, leaves the event usable for the others.
//
// Not usable in waitAny (that covers in-process objects only).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Owned.h"
#include "platform/UniqueFd.h"
#include "platform/WaitTypes.h"

namespace platform {

class NamedEvent {
public:
    // Opens the event called `name` for this user, creating it with `mode`
    // and `initial` when no process holds it; an event that exists keeps its
    // own mode and state (see alreadyExisted). Returns nullopt with errno set
    // on failure (EINVAL for an empty name, ENAMETOOLONG, EACCES, EMFILE...).
    static std::optional<NamedEvent> open(std::string_view name, ResetMode mode, InitialState initial);

    NamedEvent(NamedEvent&& other) noexcept = default;
    NamedEvent& operator=(NamedEvent&& other) noexcept;
    // Gives up this holder's share of the event.
    ~NamedEvent();

    // Whether another holder had the event open when this one opened it.
    bool alreadyExisted() const { return alreadyExisted_; }

    // As Event: set, reset, pulse (releases the current waiters of all
    // processes, at most one when auto-reset, and leaves it non-signalled),
    // and a wait with a time-out in milliseconds (kInfinite: none).
    void set();
    void reset();
    void pulse();
    WaitResult wait(std::uint32_t timeoutMs);

    // All operations: any thread.

private:
    struct Shared;
    class SharedLock;
    static void unmap(Shared* shared) noexcept;
    using SharedMapping = Owned<Shared, &NamedEvent::unmap>;

    NamedEvent(std::string objectName, std::string gateName, UniqueFd fd, SharedMapping shared, bool alreadyExisted);
    static std::optional<NamedEvent> openShared(
        std::string_view name, ResetMode mode, InitialState initial, int& error);
    void close() noexcept;

    std::string objectName_; // shared memory object holding the event
    std::string gateName_; // lock file that serialises opening and closing
    UniqueFd fd_; // the object; holds a shared flock while this holder exists
    SharedMapping shared_;
    bool alreadyExisted_ = false;
};

} // namespace platform
