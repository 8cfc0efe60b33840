#pragma once
// Handling of one clip request ("fetchReel.cgi"): answer at once, wait for
// the clip's future part, copy the clip window out of the pre-buffer, and
// hand it to the recorder. Runs on the HTTP connection's thread.

#include "capture/FrameStore.h"
#include "record_module/ClipRecorder.h"

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <string>

namespace platform {
class Event;
class Mutex;
} // namespace platform

namespace record_module {

inline constexpr int kMaxClipSeconds = 120;
// The furthest ahead a clip may end; a request asking for more is refused
// ("ERROR_INVALID_REC_TIME") rather than hold its connection until then.
inline constexpr std::int64_t kMaxFutureSeconds = 600;

// Records and uploads a clip.
using ClipRecorderCall
    = std::function<void(ClipCopy clip, const std::string& token, const std::string& uploadLink, float rate)>;

// Copies the clip window out of the pre-buffer (copyClipWindow); the frame
// lock is held around it. Tests put a copy here that fails.
using ClipWindowCopy
    = std::function<ClipCopy(const std::list<JpegFrame*>& preBuffer, std::uint32_t nowSeconds, std::int64_t preOffset)>;

// The whole request. Answers on `socket` with status 200 and one of
// "SUCCESS", "ERROR_INVALID_REQUEST", "ERROR_INVALID_REC_TIME",
// "ERROR_RECORD_FAILURE"; after "SUCCESS" it waits for the future part,
// copies the window and calls `recorder` unless the window has no usable
// rate. Numbers are read by cipher::readDecimal, held at the int64 range;
// a clip that would end more than kMaxFutureSeconds from now is refused.
// Holds the frame lock (through a guard, so also when something throws)
// only while it looks at the store, never while waiting or recording. The
// stop event cuts the wait for the future part short. `copyWindow` empty:
// copyClipWindow.
void handleRecordRequest(int socket, platform::Mutex& frameLock, const std::map<std::string, std::string>& parameters,
    FrameStore* frameStore, platform::Event& scriptStopEvent, const std::string& uploadLink,
    const ClipRecorderCall& recorder, const ClipWindowCopy& copyWindow = {});

// The response: status 200, no caching, a plain-text body naming the outcome.
std::string recordResponse(std::string_view body);

// Sends recordResponse(body) whole on `socket`, waiting for a slow reader.
// False, with a warning line, when the client is gone.
bool sendRecordResponse(int socket, std::string_view body);

// Copies the records whose timestamp in whole seconds is at least
// nowSeconds - preOffset, oldest first, each with its own bytes; nothing
// when preOffset reaches back beyond the tick count's origin. The caller
// holds the frame lock.
ClipCopy copyClipWindow(const std::list<JpegFrame*>& preBuffer, std::uint32_t nowSeconds, std::int64_t preOffset);

// Records per second of the copy over its span in whole seconds, rounded
// down; 0 when the copy is empty or lies within one second.
float clipRate(const ClipCopy& clip);

} // namespace record_module
