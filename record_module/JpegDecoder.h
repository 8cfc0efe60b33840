#pragma once
// Decoding of pre-buffer JPEG frames into the recorder's BGR working image.
// Any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <span>

#include <opencv2/core/types_c.h>

namespace record_module {

// Decodes a complete JPEG file into working (8-bit, 3 channels, BGR). A
// picture of another size is scaled to the working image. Returns false,
// with the working image's content unspecified, for input that is not a
// complete, undamaged JPEG of at most 4096x4096 pixels (empty, garbage,
// truncated, CMYK...); libjpeg's errors never end the process.
bool decodeJpeg(std::span<const std::uint8_t> jpeg, IplImage& working);

} // namespace record_module
