/*
 * Builds and stores the record of how the newest clip ended. uploadOutcome packs the success flag,
 * the time and the detail, cut to fit its fixed buffer; storeLastUpload writes that record into
 * the frame store only once it gains the frame lock within kLastUploadLockMs.
 */
#include "record_module/LastUpload.h"

#include "platform/Mutex.h"
#include "platform/WaitAny.h"

#include <algorithm>
#include <mutex>

namespace record_module {

FrameStore::UploadOutcome uploadOutcome(bool succeeded, std::string_view detail, std::int64_t unixTime)
{
    FrameStore::UploadOutcome outcome;
    outcome.unixTime = unixTime;
    outcome.succeeded = succeeded;
    // The last byte stays NUL.
    const std::size_t length = std::min(detail.size(), sizeof outcome.detail - 1);
    std::copy_n(detail.data(), length, outcome.detail);
    return outcome;
}

bool storeLastUpload(platform::Mutex& frameLock, FrameStore& store, const FrameStore::UploadOutcome& outcome)
{
    if (!platform::waitAny({ &frameLock }, kLastUploadLockMs))
        return false;
    // waitAny has already acquired the lock; adopt_lock hands it to the guard, so it is released
    // on return.
    std::lock_guard lock(frameLock, std::adopt_lock);
    store.lastUpload = outcome;
    return true;
}

} // namespace record_module
