#pragma once
// Handling of one clip request ("fetchReel.cgi"): answer at once, wait for
// the clip's future part, copy the clip window out of the pre-buffer, and
// hand it to the recorder. Runs on the HTTP connection's thread.

#include "capture/FrameStore.h"
#include "record_module/ClipRecorder.h"

#include <functional>
#include <map>
#include <string>

namespace platform {
class Event;
class Mutex;
} // namespace platform

namespace record_module {

inline constexpr int kMaxClipSeconds = 120;

// Records and uploads a clip.
using ClipRecorderCall =
    std::function<void(ClipCopy clip, const std::string& token, const std::string& uploadLink, float rate)>;

// The whole request. Answers on `socket` with status 200 and one of
// "SUCCESS", "ERROR_INVALID_REQUEST", "ERROR_INVALID_REC_TIME",
// "ERROR_RECORD_FAILURE"; after "SUCCESS" it waits for the future part,
// copies the window and calls `recorder` unless the window has no usable
// rate. Holds the frame lock only while it looks at the store, never while
// sleeping or recording. `sleepSeconds` is how the future part is waited
// for (the stop event cuts it short).
void handleRecordRequest(int socket, platform::Mutex& frameLock, const std::map<std::string, std::string>& parameters,
                         FrameStore* frameStore, platform::Event& scriptStopEvent, const std::string& uploadLink,
                         const ClipRecorderCall& recorder);

// The response: status 200, no caching, a plain-text body naming the outcome.
std::string recordResponse(std::string_view body);

// Copies the records whose timestamp in whole seconds is at least
// nowSeconds - preOffset (unsigned, as tick counts are), oldest first, each
// with its own bytes. The caller holds the frame lock.
ClipCopy copyClipWindow(const std::list<JpegFrame*>& preBuffer, std::uint32_t nowSeconds,
                                     std::int32_t preOffset);

// Records per second of the copy over its span in whole seconds, rounded
// down; 0 when the copy is empty or lies within one second.
float clipRate(const ClipCopy& clip);

} // namespace record_module
