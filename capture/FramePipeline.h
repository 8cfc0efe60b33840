#pragma once
// The per-frame work of the capture thread, apart from the camera and the
// loop: scale the grabbed picture to 320x240, apply the privacy mask, run
// motion detection, publish the current image and compress the frame.
// Owned by the capture object; used by the capture thread with the frame
// lock held.

#include "capture/BackgroundSegmentor.h"
#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"

#include <memory>

namespace capture {

class FramePipeline {
public:
    FramePipeline(int width, int height);

    // Processes one frame into `store` (privacy mask, unmasked frame, current
    // image) and returns it compressed, with its changed-pixel count set, or
    // null when compression failed. `grabbed` null keeps the working frame as
    // it is (black without a camera); an empty picture stands for a black one.
    std::unique_ptr<JpegFrame> process(FrameStore& store, const IplImage* grabbed);

    void clearWorkingFrame() { cvSetZero(workingFrame_.get()); }
    IplImage* workingFrame() const noexcept { return workingFrame_.get(); }
    BackgroundSegmentor& segmentor() noexcept { return segmentor_; }

private:
    void loadWorkingFrame(const IplImage* grabbed);

    OwnedImage workingFrame_;
    OwnedImage blankFrame_;
    OwnedImage greyImage_;
    OwnedImage motionMask_;
    OwnedImage conversion_; // odd camera formats brought to BGR
    BackgroundSegmentor segmentor_;
};

} // namespace capture
