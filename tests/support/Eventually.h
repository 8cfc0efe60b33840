#pragma once
// Waits for a condition that another thread or process brings about.

#include <chrono>
#include <thread>

namespace sentrel::testing {

// True as soon as `condition()` is, looking every 50 ms; false when it is
// still false after `limit`.
template <class Condition> bool eventually(Condition condition, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

} // namespace sentrel::testing
