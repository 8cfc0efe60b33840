#include "platform/TickCount.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <time.h>

namespace platform {
namespace {

std::uint32_t monotonicMilliseconds()
{
    timespec now {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now.tv_sec) * 1000u + now.tv_nsec / 1000000);
}

TEST(TickCount, IsTheMonotonicClockInMillisecondsCutTo32Bits)
{
    // Bracketed by two clock readings: a wrong unit or clock falls outside.
    // The comparison is done in uint32 differences, so it holds across the wrap.
    for (int i = 0; i < 100; ++i) {
        const std::uint32_t before = monotonicMilliseconds();
        const std::uint32_t tick = getTickCount();
        const std::uint32_t after = monotonicMilliseconds();
        ASSERT_LE(static_cast<std::uint32_t>(tick - before), static_cast<std::uint32_t>(after - before));
    }
}

TEST(TickCount, TicksSinceMeasuresElapsedTime)
{
    const std::uint32_t start = getTickCount();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint32_t elapsed = ticksSince(start);
    EXPECT_GE(elapsed, 20u);
    EXPECT_LT(elapsed, 0x80000000u);
}

} // namespace
} // namespace platform
