#pragma once
// axis-cgi/mjpg/video.cgi: the camera's frames as a multipart/x-mixed-replace
// stream of JPEG parts, each new frame of the pre-buffer sent once.

#include "capture/FrameStore.h"

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace platform {
class Event;
class Mutex;
} // namespace platform

namespace camera_cgi {

class StreamSlots;

// The capture loop's rate, and so the most a stream can give.
inline constexpr int kCameraFps = 10;
inline constexpr int kMaxStreams = 8;
inline constexpr std::string_view kBoundary = "sentrelframe";

struct StreamOptions {
    int fps = kCameraFps;
    // Longest time one part may take to leave.
    std::chrono::milliseconds sendLimit { 10000 };
    // Between looks at the frame store while no new frame is there; the
    // wait is on the stop event, so a stop is seen at once.
    std::chrono::milliseconds pollPeriod { 10 };
};

// The "fps" parameter: 10 when absent, 1 to 10 as given (plain digits);
// anything else is nothing.
std::optional<int> streamFps(const std::map<std::string, std::string>& parameters);

enum class StreamEnd { Stopped, ClientGone };

// Sends the head, then every new frame once (no closer together than
// 1/fps apart) until `stopEvent` (manual reset) is set or the client is
// gone: it closed, or a part did not leave within the send limit. Frames
// are copied under `frameLock` and sent after it is let go.
StreamEnd streamMjpeg(int socket, platform::Mutex& frameLock, const FrameStore* store, platform::Event& stopEvent,
    const StreamOptions& options);

// The whole request: 400 for a bad fps, 503 when all of `slots` are taken,
// else the stream. On the connection thread.
void answerVideoRequest(int socket, platform::Mutex& frameLock, const FrameStore* store, platform::Event& stopEvent,
    const std::map<std::string, std::string>& parameters, StreamSlots& slots);

} // namespace camera_cgi
