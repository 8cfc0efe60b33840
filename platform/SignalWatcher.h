#pragma once
// Takes process signals on a thread of its own instead of in a handler, so
// what a signal sets off may lock, allocate and wait like any other code.
// The signals must be blocked in every thread (block() before the first
// thread starts; threads inherit the mask), or the kernel delivers them
// elsewhere.

#include "platform/UniqueFd.h"

#include <functional>
#include <initializer_list>
#include <thread>

#include <csignal>

namespace platform {

class SignalWatcher {
public:
    // Blocks `signals` in the calling thread and so in every thread it
    // starts afterwards. Child processes get their own mask at start.
    static sigset_t block(std::initializer_list<int> signals);

    // Calls `onSignal(signal, count)` on the watcher's thread for every
    // signal of `signals` that arrives, `count` numbering them from 1 across
    // the whole set. Throws std::system_error when it cannot watch.
    SignalWatcher(const sigset_t& signals, std::function<void(int signal, int count)> onSignal);
    // Ends the watcher's thread and waits for it; a call in progress
    // finishes first.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

private:
    void watch() noexcept;

    UniqueFd signals_; // signalfd
    UniqueFd wake_; // eventfd: ends watch()
    std::function<void(int, int)> onSignal_;
    std::thread thread_;
};

} // namespace platform
