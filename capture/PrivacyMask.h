#pragma once
// The privacy mask: a picture whose near-black pixels mark what must never
// leave the PC. Frames are blacked out there before motion detection, the
// current image and the pre-buffer see them.

#include "capture/FrameCompressor.h"
#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"

#include <string>

namespace capture {

// Loads the JPEG file `path` as a BGR picture scaled to width x height, or
// null when the file is missing or is no complete, undamaged JPEG (logged).
OwnedImage loadPrivacyMask(const std::string& path, int width, int height);

// With a mask in the store: replaces the store's unmasked frame with
// `workingFrame` compressed as it is (by `compressor`), then blacks out every pixel whose mask
// pixel has all three bytes below 15. Without a mask, does nothing. The
// caller holds the frame lock.
void applyPrivacyMask(FrameStore& store, IplImage* workingFrame, FrameCompressor& compressor);

// The masking alone: blacks out `frame` where `mask` is near black, over the
// pixels both images have.
void blackOutMasked(const IplImage* mask, IplImage* frame);

} // namespace capture
