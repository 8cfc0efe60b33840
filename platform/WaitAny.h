#pragma once
// A wait on several in-process objects at once: ends as soon as one of them
// can be taken and says which one did it.

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "platform/Waitable.h"

namespace platform {

// The most objects one wait may cover.
inline constexpr std::size_t kMaxWaitObjects = 64;

// Blocks the calling thread until one of `objects` is ready, takes it (owns
// the mutex, or consumes an auto-reset event's signal; a manual-reset event
// stays signalled) and returns its index. When several are ready at the
// start, the lowest index wins; while blocked, the first object to become
// ready wins. A pulse of a listed event ends the wait. Returns nullopt when
// `timeoutMs` passes first (kInfinite: never); nothing has been taken then.
// `objects` must be 1 to kMaxWaitObjects distinct objects, which must outlive
// the call. Any thread.
std::optional<std::size_t> waitAny(std::span<Waitable* const> objects, std::uint32_t timeoutMs);

// Lets a call list its objects in place: waitAny({&frameLock, &stopEvent}, kInfinite).
inline std::optional<std::size_t> waitAny(std::initializer_list<Waitable*> objects, std::uint32_t timeoutMs)
{
    return waitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeoutMs);
}

} // namespace platform
