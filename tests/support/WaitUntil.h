#pragma once
// Waits for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace sentrel::testing {

// The default pause between looks: short enough for timing checks, long
// enough to leave the processor to the thread being waited for.
inline void pauseBriefly()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

// True as soon as `condition()` is; false when it is still false after
// `limit`. A test with an event loop passes a `pause` that runs it.
template <class Condition, class Pause = void (*)()>
bool waitUntil(
    Condition condition, std::chrono::milliseconds limit = std::chrono::seconds(20), Pause pause = pauseBriefly)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() >= end)
            return condition();
        pause();
    }
    return true;
}

} // namespace sentrel::testing
