#pragma once
// The per-frame work of the capture thread, apart from the camera and the
// loop: scale the grabbed picture to 320x240, apply the privacy mask, run
// motion detection, publish the current image and compress the frame.
// Owned by the capture object; used by the capture thread with the frame
// lock held.

#include "capture/BackgroundSegmentor.h"
#include "capture/FrameCompressor.h"
#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"

#include <memory>

#include <opencv2/core/mat.hpp>

namespace capture {

class FramePipeline {
public:
    FramePipeline(int width, int height);

    // Processes one frame into `store` (privacy mask, unmasked frame, current
    // image) and returns it compressed, with its changed-pixel count set, or
    // null when compression failed. `grabbed` null keeps the working frame as
    // it is (black without a camera); an empty picture stands for a black one.
    std::unique_ptr<JpegFrame> process(FrameStore& store, const IplImage* grabbed);

    // As above for a grabbed picture the caller alone owns. One of the
    // working frame's size and format is taken over instead of copied:
    // `grabbed` is then left with the previous working frame's pixels.
    std::unique_ptr<JpegFrame> process(FrameStore& store, cv::Mat& grabbed);

    void clearWorkingFrame() { working_.setTo(cv::Scalar::all(0)); }
    IplImage* workingFrame() noexcept { return &workingHeader_; }
    BackgroundSegmentor& segmentor() noexcept { return segmentor_; }

private:
    void loadWorkingFrame(const IplImage* grabbed);
    std::unique_ptr<JpegFrame> processWorkingFrame(FrameStore& store);

    cv::Mat working_; // 8-bit BGR, continuous
    IplImage workingHeader_; // working_'s pixels, for the C interface
    OwnedImage greyImage_;
    OwnedImage motionMask_;
    OwnedImage conversion_; // odd camera formats brought to BGR
    BackgroundSegmentor segmentor_;
    FrameCompressor compressor_;
};

} // namespace capture
