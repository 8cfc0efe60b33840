#pragma once
// The clip module's entry in the program's status ("Last clip 14:02:11
// uploaded"): how the newest clip ended, kept in FrameStore::lastUpload,
// which the program reads under the frame lock.

#include "capture/FrameStore.h"

#include <cstdint>
#include <string_view>

namespace platform {
class Mutex;
} // namespace platform

namespace record_module {

// How long the module waits for the frame lock to note an outcome. The
// capture thread holds it only for a frame, so this is far more than
// enough; it only keeps a program that shuts down from waiting on a note.
inline constexpr std::uint32_t kLastUploadLockMs = 2000;

// The record for a clip that ended at `unixTime` (wall-clock seconds);
// `detail` (why it failed) is cut to fit.
FrameStore::UploadOutcome uploadOutcome(bool succeeded, std::string_view detail, std::int64_t unixTime);

// Stores `outcome` as the store's lastUpload, with the frame lock held.
// False (nothing stored) when the lock did not come free within
// kLastUploadLockMs. Called on the connection's thread, which must not hold
// the frame lock already.
bool storeLastUpload(platform::Mutex& frameLock, FrameStore& store, const FrameStore::UploadOutcome& outcome);

} // namespace record_module
