#pragma once
// The clip recorder: turns a copy of pre-buffer JPEG frames into an H.264
// MP4 file through the encoder library, then has it uploaded and deleted.
// Runs on the HTTP connection's thread inside runCGI, without locks: the
// clip copy belongs to the call.

#include "capture/JpegFrame.h"
#include "record_module/ClipFiles.h"
#include "record_module/MediaUpload.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {
class Event;
} // namespace platform

namespace record_module {

// The frames of a clip, oldest first; each record owns its own bytes.
using ClipCopy = std::vector<std::unique_ptr<JpegFrame>>;

// The size every frame of the pre-buffer has; other sizes are scaled to it.
inline constexpr int kClipWidth = 320;
inline constexpr int kClipHeight = 240;

struct ClipEncoding {
    bool opened = false; // the encoder and the file could be opened
    int framesGiven = 0; // frame indices used, damaged frames included
    int framesEncoded = 0;
    bool finished = false; // the file is complete
    bool stopped = false; // the stop event ended the encoding early
};

// Encodes the frames at frameRate into the MP4 file at path (320x240,
// key frames every 50 to 250 frames, qcomp 0, 150 kbit/s). A frame that
// cannot be decoded is skipped but keeps its place in time. `stopEvent`
// (optional, not owned) is looked at before every frame; once it is
// signalled the encoding ends, the file unfinished.
ClipEncoding encodeClip(
    const ClipCopy& clip, int frameRate, const std::string& path, platform::Event* stopEvent = nullptr);

// How a clip ended, for the user: taken by the service, or why not ("HTTP
// 500", "timeout", "could not connect", "could not record", "shutting
// down").
struct ClipEnd {
    bool succeeded = false;
    std::string reason; // empty when it succeeded
};

struct RecordOptions {
    std::filesystem::path folder; // where the clip file is written; empty: the working directory
    UploadOptions upload;
    // The script stop event (not owned): ends the encoding between frames and
    // the upload; the clip is then dropped. Given to upload.stopEvent too.
    platform::Event* stopEvent = nullptr;
    // How the clip is encoded; empty: encodeClip. Tests put a failing one here.
    std::function<ClipEncoding(const ClipCopy&, int frameRate, const std::string& path, platform::Event* stopEvent)>
        encode;
    // Told how the clip ended, once for every clip with frames, on the
    // calling thread before recordClip returns (also when the encoding
    // throws). Empty: nobody.
    std::function<void(const ClipEnd&)> onEnd;
};

enum class RecordOutcome {
    NoClip, // nothing to record
    EncoderUnavailable, // no complete clip file could be written; nothing uploaded
    NothingEncoded, // no frame could be encoded; nothing uploaded
    Uploaded, // the upload ran (its own outcome went to the log)
    Stopped, // the stop event ended the encoding; the clip was dropped
};

// Records the clip at rate (frames per second, a whole number) and uploads
// the file to uploadLink with token. The clip copy is released before the
// upload starts; the clip file is gone when this returns. How the clip
// ended goes to options.onEnd.
RecordOutcome recordClip(ClipCopy clip, float rate, const std::string& uploadLink, const std::string& token,
    const RecordOptions& options = {});

} // namespace record_module
