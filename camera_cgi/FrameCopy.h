#pragma once
// The newest frame of the pre-buffer, copied out under the frame lock so
// nothing is sent while the capture thread waits for the lock.

#include "capture/FrameStore.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace platform {
class Mutex;
} // namespace platform

namespace camera_cgi {

// Which record a copy came from. The capture thread frees the oldest record
// and may allocate the next one at the same address, so the time stamp is
// part of the identity. `record` is compared, never read.
struct FrameId {
    const JpegFrame* record = nullptr;
    std::uint32_t timestamp = 0; // tick count when compressed

    bool operator==(const FrameId&) const = default;
};

struct FrameCopy {
    FrameId id;
    std::string jpeg; // the whole JPEG file
};

// Copies the newest frame when there is one (a store, a record, bytes in it)
// and `wanted` (when given) accepts its identity; the lock is taken once
// and let go before this returns. `store` is the program's, read only.
std::optional<FrameCopy> copyNewestFrame(
    platform::Mutex& frameLock, const FrameStore* store, const std::function<bool(const FrameId&)>& wanted = {});

} // namespace camera_cgi
