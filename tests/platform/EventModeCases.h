#pragma once
// Sequences of event operations and what their waits must give, shared by
// the tests of the in-process and the named event: both promise the same
// behaviour.

#include <string>
#include <string_view>

#include "platform/WaitTypes.h"

namespace sentrel::testing {

using platform::InitialState;
using platform::ResetMode;
using platform::WaitResult;

struct EventModeCase {
    ResetMode mode;
    InitialState initial;
    std::string_view operations; // s set, r reset, p pulse, w wait(0)
    std::string_view waits; // per w: S signalled, T timed out
};

inline constexpr EventModeCase kEventModeCases[] = {
    { ResetMode::Manual, InitialState::NonSignalled, "w", "T" },
    { ResetMode::Manual, InitialState::Signalled, "ww", "SS" },
    { ResetMode::Manual, InitialState::NonSignalled, "swwrw", "SST" },
    { ResetMode::Auto, InitialState::NonSignalled, "w", "T" },
    { ResetMode::Auto, InitialState::Signalled, "ww", "ST" },
    { ResetMode::Auto, InitialState::NonSignalled, "swsw", "SS" },
    // Sets do not add up: one signal, one successful wait.
    { ResetMode::Auto, InitialState::NonSignalled, "ssww", "ST" },
    { ResetMode::Auto, InitialState::NonSignalled, "srw", "T" },
    // A pulse with nobody waiting is lost, and resets a signalled event.
    { ResetMode::Manual, InitialState::NonSignalled, "pw", "T" },
    { ResetMode::Manual, InitialState::Signalled, "pw", "T" },
    { ResetMode::Auto, InitialState::NonSignalled, "pw", "T" },
    { ResetMode::Auto, InitialState::Signalled, "pw", "T" },
};

inline std::string describe(const EventModeCase& c)
{
    return std::string(c.mode == ResetMode::Manual ? "manual" : "auto")
        + (c.initial == InitialState::Signalled ? " signalled " : " non-signalled ") + std::string(c.operations);
}

// Runs the operations on `event` and returns the letters of its waits.
template <class AnyEvent> std::string runOperations(AnyEvent& event, std::string_view operations)
{
    std::string waits;
    for (char operation : operations) {
        switch (operation) {
        case 's':
            event.set();
            break;
        case 'r':
            event.reset();
            break;
        case 'p':
            event.pulse();
            break;
        case 'w':
            waits += event.wait(0) == WaitResult::Signalled ? 'S' : 'T';
            break;
        }
    }
    return waits;
}

} // namespace sentrel::testing
