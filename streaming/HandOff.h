#pragma once
// GStreamer passes our objects from thread to thread (a framer's feed is
// made on a client's thread, driven on a streaming thread and freed wherever
// the last reference goes) under GLib's own futex locks, which
// ThreadSanitizer cannot see. These marks state that ordering where it
// happens; outside ThreadSanitizer builds they are nothing. A callback
// receives on entry and passes on exit, so only calls that GStreamer runs
// one after another are ordered: two callbacks at once are still reported.

#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* address);
extern "C" void __tsan_release(void* address);
#endif

namespace streaming {

inline void handOffReceived([[maybe_unused]] const void* object) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_acquire(const_cast<void*>(object));
#endif
}

inline void handOffPassed([[maybe_unused]] const void* object) noexcept
{
#if defined(__SANITIZE_THREAD__)
    __tsan_release(const_cast<void*>(object));
#endif
}

// Receives `object` now and passes it on at the end of the scope.
class HandOffScope {
public:
    explicit HandOffScope(const void* object) noexcept
        : object_(object)
    {
        handOffReceived(object_);
    }
    ~HandOffScope() { handOffPassed(object_); }
    HandOffScope(const HandOffScope&) = delete;
    HandOffScope& operator=(const HandOffScope&) = delete;

private:
    const void* object_;
};

} // namespace streaming
