#pragma once
// JPEG compression of frames with libjpeg's defaults (quality 75, 4:2:0),
// the form in which the pre-buffer keeps them. No shared state.

#include "capture/JpegFrame.h"

#include <memory>

#include <opencv2/core/core_c.h>

namespace capture {

// Frames larger than this are kept whole: the size only warns that
// something is unusual (320x240 frames at quality 75 stay far below it).
inline constexpr std::size_t kJpegBufferBytes = 300000;

// No frame is ever larger than this (a 320x240 frame of pure noise at
// quality 75 takes under 50 KB).
inline constexpr std::size_t kMaxJpegFrameBytes = 16 * 1024 * 1024;

// Compresses frame after frame, keeping libjpeg's object and its output
// buffer between them; the bytes are those of a fresh compression. One
// thread at a time.
class FrameCompressor {
public:
    explicit FrameCompressor(std::size_t maxBytes = kMaxJpegFrameBytes);
    ~FrameCompressor();
    FrameCompressor(const FrameCompressor&) = delete;
    FrameCompressor& operator=(const FrameCompressor&) = delete;

    // Compresses an 8-bit image of 1 (grey) or 3 (BGR) channels into a new
    // record with data and size set; timestamp and changed pixels stay 0.
    // Any other image, or one whose compressed form would exceed
    // `maxBytes`, gives no frame and a logged error.
    std::unique_ptr<JpegFrame> compress(const IplImage* image);

private:
    struct Parts;
    bool compressInto(const IplImage* image);

    std::unique_ptr<Parts> parts_;
};

// One frame with a compressor of its own.
std::unique_ptr<JpegFrame> compressFrame(const IplImage* image, std::size_t maxBytes = kMaxJpegFrameBytes);

} // namespace capture
