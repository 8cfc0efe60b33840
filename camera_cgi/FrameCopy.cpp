/*
 * Copies the newest pre-buffer record's JPEG bytes into an owned string under the frame lock, once
 * the record has bytes and the caller's filter accepts its identity.
 */
#include "camera_cgi/FrameCopy.h"

#include "platform/Mutex.h"

#include <mutex>

namespace camera_cgi {

std::optional<FrameCopy> copyNewestFrame(
    platform::Mutex& frameLock, const FrameStore* store, const std::function<bool(const FrameId&)>& wanted)
{
    if (!store)
        return std::nullopt;
    // A missing store returns before the lock is taken.
    std::lock_guard lock(frameLock);
    if (store->preBuffer.empty())
        return std::nullopt;
    const JpegFrame* newest = store->preBuffer.back();
    if (!newest || !newest->data || newest->size == 0)
        return std::nullopt;
    const FrameId id { newest, newest->timestamp };
    if (wanted && !wanted(id))
        return std::nullopt;
    return FrameCopy { id, std::string(reinterpret_cast<const char*>(newest->data), newest->size) };
}

} // namespace camera_cgi
