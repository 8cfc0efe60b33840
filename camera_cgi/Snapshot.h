#pragma once
// axis-cgi/jpg/image.cgi: the newest frame of the pre-buffer, the same
// masked picture the stream shows; with "status" in the query, one line
// about the camera for the live page instead.

#include "capture/FrameStore.h"

#include <cstdint>
#include <map>
#include <string>

namespace platform {
class Mutex;
} // namespace platform

namespace camera_cgi {

// Answers on `socket` (left open): 200 image/jpeg with the frame, 503
// before the first frame. Runs on the connection thread; `store` is read
// under `frameLock` only.
void answerImageRequest(int socket, platform::Mutex& frameLock, const FrameStore* store,
    const std::map<std::string, std::string>& parameters);

// "Newest frame 0.1 s ago. Last clip upload: ...": the age of the newest
// frame at tick count `now` and how the newest upload ended.
std::string statusLine(platform::Mutex& frameLock, const FrameStore* store, std::uint32_t now);

} // namespace camera_cgi
