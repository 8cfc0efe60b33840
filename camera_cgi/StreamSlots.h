#pragma once
// A count of the MJPEG streams running at once. Each stream holds one of the
// HTTP server's connection threads for as long as it runs; the cap keeps
// streams from taking what the service's own requests need.

#include <atomic>
#include <optional>

namespace camera_cgi {

class StreamSlots {
public:
    // One taken place; given back when destroyed.
    class Slot {
    public:
        explicit Slot(StreamSlots& slots)
            : slots_(&slots)
        {
        }
        Slot(Slot&& other) noexcept
            : slots_(other.slots_)
        {
            other.slots_ = nullptr;
        }
        Slot& operator=(Slot&&) = delete;
        ~Slot();

    private:
        StreamSlots* slots_;
    };

    explicit StreamSlots(int limit)
        : limit_(limit)
    {
    }
    StreamSlots(const StreamSlots&) = delete;
    StreamSlots& operator=(const StreamSlots&) = delete;

    // A place, or nothing when `limit` are taken. Any thread.
    std::optional<Slot> take();
    int inUse() const { return used_.load(); }

private:
    const int limit_;
    std::atomic<int> used_ { 0 };
};

} // namespace camera_cgi
