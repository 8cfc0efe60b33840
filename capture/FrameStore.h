#pragma once
// The process-wide frame store, shared by the capture thread (the only
// writer of its frames), the H.264 framer and CGI modules. Every field, and
// every record it points to, is guarded by the frame lock. Its layout (the
// fields in this order, std::list of this standard library) is part of the
// CGI module interface: modules receive a pointer to it.

#include "capture/JpegFrame.h"

#include <cstdint>
#include <list>

#include <opencv2/core/core_c.h>

struct FrameStore {
    // 320x240 BGR picture whose near-black pixels are blacked out of every
    // frame; null without "privacy.jpg". Owned.
    IplImage* privacyMask = nullptr;
    // The last frames, oldest first; owns its records. 1200 entries once the
    // capture object is built.
    std::list<JpegFrame*> preBuffer;
    // The newest frame before masking; kept only while a mask is loaded. Owned.
    JpegFrame* unmaskedFrame = nullptr;
    // Copy of the newest processed 320x240 BGR frame; null until the first
    // frame. Owned.
    IplImage* currentImage = nullptr;

    // How the newest clip upload ended, written by the clip module for the
    // program's status; `unixTime` 0 until the first upload.
    struct UploadOutcome {
        std::int64_t unixTime = 0;
        bool succeeded = false;
        char detail[64] = {}; // why it failed, e.g. "HTTP 500"; NUL-terminated
    };
    UploadOutcome lastUpload;

    // The one store, created empty on first use; it lives until the process
    // ends. Call with the frame lock held, or before other threads exist.
    static FrameStore* instance();
};
