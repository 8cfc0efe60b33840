#pragma once
// Turns the named stop event into a descriptor that every wait of the client
// can poll: a thread waits on the event the whole time, so even a short
// signal from another process is seen, and raises the descriptor, which then
// stays readable. The control loop and the connects wait on the descriptor
// and end at once.

#include <atomic>
#include <cstdint>
#include <thread>

#include "platform/NamedEvent.h"
#include "platform/UniqueFd.h"

namespace tunnel {

class StopWatcher {
public:
    // Starts watching `stopEvent`, which must outlive the watcher. When the
    // thread cannot be started, the watcher raises its descriptor at once
    // rather than leave a client nobody could end.
    explicit StopWatcher(platform::NamedEvent& stopEvent);
    // Ends the watching thread (within a slice) and joins it.
    ~StopWatcher();

    StopWatcher(const StopWatcher&) = delete;
    StopWatcher& operator=(const StopWatcher&) = delete;

    // Readable once the stop event has been seen. Any thread.
    int fd() const { return raised_.get(); }
    // Whether the stop event has been seen; waits up to `timeoutMs` for it.
    bool stopped(int timeoutMs = 0) const;

private:
    // The watching thread wakes this often to notice its own end.
    static constexpr std::uint32_t kSliceMs = 200;

    void watch() noexcept;
    void raise() noexcept;

    platform::NamedEvent& stopEvent_;
    platform::UniqueFd raised_; // an eventfd
    std::atomic<bool> ending_ = false;
    std::thread thread_;
};

} // namespace tunnel
