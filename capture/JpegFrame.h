#pragma once
// One compressed frame of the pre-buffer. The layout crosses into CGI
// modules (they read records under the frame lock), so it stays a plain
// record: a complete JPEG file, its size, the tick count at compression and
// the moving-pixel count of motion detection.

#include <cstdint>

struct JpegFrame {
    unsigned char* data = nullptr; // owned, allocated with new[]
    std::uint32_t size = 0; // bytes in data
    std::uint32_t timestamp = 0; // tick count (ms) when compressed
    std::int32_t changedPixels = 0;

    JpegFrame() = default;
    ~JpegFrame() { delete[] data; }
    JpegFrame(const JpegFrame&) = delete;
    JpegFrame& operator=(const JpegFrame&) = delete;
};
