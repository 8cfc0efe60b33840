#pragma once
// The media upload: the finished clip file goes to the service's upload
// address as a multipart form post with the camera's upload token, and is
// deleted afterwards, whatever the outcome. Runs on the calling thread
// (the HTTP connection's, inside runCGI); uploads of different requests are
// independent.

#include <chrono>
#include <string>

namespace platform {
class Event;
} // namespace platform

namespace record_module {

struct UploadOptions {
    // An upload still running after this long is given up, so a stalled
    // server cannot hold the request's thread forever.
    std::chrono::milliseconds timeout { std::chrono::minutes(5) };
    // libcurl's protocol trace, as debug lines of the log.
    bool verbose = true;
    // When given (not owned), looked at at least every kStopCheckMs: once it
    // is signalled the transfer is abandoned, so a program that shuts down
    // is not held by an upload.
    platform::Event* stopEvent = nullptr;
};

inline constexpr int kStopCheckMs = 100;

struct UploadResult {
    bool transferred = false; // a complete HTTP answer came back
    long httpStatus = 0; // its status; 0 without an answer
    std::string error; // why there was no answer
    bool stopped = false; // abandoned because the stop event was signalled
    // Why the upload did not succeed, in a few words for the user ("HTTP
    // 500", "timeout", "could not connect", "shutting down"); empty when
    // it succeeded.
    std::string reason;

    // The service took the clip: it answered with a 2xx status.
    bool succeeded() const { return transferred && httpStatus >= 200 && httpStatus < 300; }
};

// Posts the form "media[]" (the file), "fps", "token", "action"
// ("uploadMedia"), "mediaType" ("VIDEO") to uploadLink, unchanged, over TLS
// with host-name verification but without peer verification; then deletes
// the file. The outcome is also logged, since nothing else reports it; an
// upload abandoned for the stop event is reported as "fetchReel.cgi:
// shutting down: clip <file name> dropped".
UploadResult uploadMedia(const std::string& filePath, const std::string& token, const std::string& uploadLink,
    float rate, const UploadOptions& options = {});

// The "fps" field: the rate in %g notation, cut to its first 5 characters.
std::string fpsText(float rate);

} // namespace record_module
