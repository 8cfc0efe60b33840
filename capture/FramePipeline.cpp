/*
 * Turns each grabbed camera picture into a compressed frame and updates the shared store. A
 * picture reaches the working frame either by a swap, when it already has the working size and
 * format, or by conversion to BGR and scaling; processWorkingFrame then masks it, compresses it,
 * runs motion detection on its grey form and copies it to the store's current image.
 * workingHeader_ points at working_'s pixels, so it must be rebuilt whenever working_ gets another
 * buffer.
 */
#include "capture/FramePipeline.h"

#include "capture/FrameCompressor.h"
#include "capture/PrivacyMask.h"
#include "platform/Log.h"

#include <opencv2/imgproc/imgproc_c.h>

namespace capture {

FramePipeline::FramePipeline(int width, int height)
    : working_(height, width, CV_8UC3, cv::Scalar::all(0))
    , workingHeader_(cvIplImage(working_))
    , greyImage_(createImage(width, height, IPL_DEPTH_8U, 1))
    , motionMask_(createImage(width, height, IPL_DEPTH_8U, 1))
    , segmentor_(width, height)
{
    segmentor_.setLearningRate(1);
}

std::unique_ptr<JpegFrame> FramePipeline::process(FrameStore& store, const IplImage* grabbed)
{
    if (grabbed)
        loadWorkingFrame(grabbed);
    return processWorkingFrame(store);
}

std::unique_ptr<JpegFrame> FramePipeline::process(FrameStore& store, cv::Mat& grabbed)
{
    if (grabbed.size() == working_.size() && grabbed.type() == working_.type() && grabbed.isContinuous()) {
        // What the copy would give, without the copy.
        cv::swap(working_, grabbed);
        // The swap gave working_ the caller's buffer; the old header would still address pixels
        // that now belong to `grabbed`.
        workingHeader_ = cvIplImage(working_);
        return processWorkingFrame(store);
    }
    // Any other size or type, or a picture with row padding, takes the copying path through
    // loadWorkingFrame.
    const IplImage header = cvIplImage(grabbed);
    return process(store, &header);
}

std::unique_ptr<JpegFrame> FramePipeline::processWorkingFrame(FrameStore& store)
{
    IplImage* const workingFrame = &workingHeader_;
    applyPrivacyMask(store, workingFrame, compressor_);

    // Allocated once, with the working frame's size and format, and then overwritten by every
    // later frame.
    if (!store.currentImage)
        store.currentImage = cvCreateImage(cvGetSize(workingFrame), workingFrame->depth, workingFrame->nChannels);

    // Compressed first, while the frame is still in the cache: the motion
    // model's passes would push it out.
    auto frame = compressor_.compress(workingFrame);

    // CV_RGB2GRAY on BGR data weighs the channels as they lie in memory; the
    // motion thresholds were tuned with exactly this grey.
    cvCvtColor(workingFrame, greyImage_.get(), CV_RGB2GRAY);
    // The model is updated even when compression failed, so motion history keeps every frame.
    const int changed = segmentor_.getSegmentedImageAndUpdateModel(greyImage_.get(), motionMask_.get());
    cvCopy(workingFrame, store.currentImage);

    if (frame)
        frame->changedPixels = changed;
    return frame;
}

void FramePipeline::loadWorkingFrame(const IplImage* grabbed)
{
    IplImage* const workingFrame = &workingHeader_;
    if (grabbed->width == 0 || grabbed->height == 0) {
        clearWorkingFrame();
        return;
    }
    const IplImage* source = grabbed;
    if (grabbed->nChannels != 3) {
        // Only grey and BGRA have a conversion; -1 marks any other channel count, which is
        // refused.
        const int code = grabbed->nChannels == 1 ? CV_GRAY2BGR : grabbed->nChannels == 4 ? CV_BGRA2BGR : -1;
        if (code < 0 || grabbed->depth != IPL_DEPTH_8U) {
            platform::logf(
                platform::LogLevel::Warning, "capture", "camera frame with %d channels ignored", grabbed->nChannels);
            clearWorkingFrame();
            return;
        }
        // Reallocated only when the camera's size changes, so a steady 640x480 source reuses one
        // buffer.
        if (!conversion_ || conversion_->width != grabbed->width || conversion_->height != grabbed->height)
            conversion_ = createImage(grabbed->width, grabbed->height, IPL_DEPTH_8U, 3);
        cvCvtColor(grabbed, conversion_.get(), code);
        source = conversion_.get();
    }
    if (source->width == workingFrame->width && source->height == workingFrame->height)
        cvCopy(source, workingFrame); // what bilinear scaling at 1:1 gives, without the arithmetic
    else
        cvResize(source, workingFrame, CV_INTER_LINEAR);
}

} // namespace capture
