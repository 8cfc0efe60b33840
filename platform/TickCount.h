#pragma once
// Millisecond tick count in the form the rest of the program keeps time
// stamps: unsigned 32-bit, wrapping to 0 after about 49.7 days. Differences
// taken in std::uint32_t stay right across the wrap.

#include <cstdint>

namespace platform {

// Milliseconds of the monotonic clock, cut to 32 bits. Any thread.
std::uint32_t getTickCount() noexcept;

// Milliseconds from start (an earlier getTickCount()) to now, wrap-safe for
// spans shorter than 2^32 ms. Any thread.
inline std::uint32_t ticksSince(std::uint32_t start) noexcept
{
    return getTickCount() - start;
}

} // namespace platform
