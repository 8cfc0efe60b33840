#pragma once
// JPEG decoding with libjpeg-turbo into BGR pictures: pre-buffer frames into
// the recorder's working image, the privacy mask at its own size.
// Any thread; no shared state.

#include <cstddef>
#include <cstdint>
#include <span>

#include <opencv2/core/mat.hpp>
#include <opencv2/core/types_c.h>

namespace capture {

// Decodes a complete JPEG file into working (8-bit, 3 channels, BGR). A
// picture of another size is scaled to the working image. Returns false,
// with the working image's content unspecified, for input that is not a
// complete, undamaged JPEG of at most 4096x4096 pixels (empty, garbage,
// truncated, CMYK...); libjpeg's errors never end the process.
bool decodeJpeg(std::span<const std::uint8_t> jpeg, IplImage& working);

// Decodes a complete JPEG file into a BGR picture of its own size (8-bit, 3
// channels, owned by the result); empty for the input decodeJpeg refuses.
cv::Mat decodeJpeg(std::span<const std::uint8_t> jpeg);

} // namespace capture
