#include "platform/TickCount.h"

#include <time.h>

namespace platform {

std::uint32_t getTickCount() noexcept
{
    // CLOCK_MONOTONIC is the clock std::chrono::steady_clock uses, so tick
    // stamps and the waits elsewhere in the program agree.
    timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    const auto ms = static_cast<std::uint64_t>(now.tv_sec) * 1000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(ms);
}

} // namespace platform
