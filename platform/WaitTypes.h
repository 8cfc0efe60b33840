#pragma once
// Words shared by every kernel-object wait: how an event resets, how it
// starts, what a wait ends with, and the time-out that never expires.

#include <cstdint>

namespace platform {

// Manual: stays signalled until reset, releasing every waiter.
// Auto: a successful wait consumes the signal, so one set releases one waiter.
enum class ResetMode { Manual, Auto };

enum class InitialState { NonSignalled, Signalled };

enum class WaitResult { Signalled, Timeout };

// A time-out in milliseconds that never expires.
inline constexpr std::uint32_t kInfinite = UINT32_MAX;

} // namespace platform
