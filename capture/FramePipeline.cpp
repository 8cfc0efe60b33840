#include "capture/FramePipeline.h"

#include "capture/FrameCompressor.h"
#include "capture/PrivacyMask.h"
#include "platform/Log.h"

#include <opencv2/imgproc/imgproc_c.h>

namespace capture {

FramePipeline::FramePipeline(int width, int height)
    : workingFrame_(createImage(width, height, IPL_DEPTH_8U, 3))
    , blankFrame_(createImage(width, height, IPL_DEPTH_8U, 3))
    , greyImage_(createImage(width, height, IPL_DEPTH_8U, 1))
    , motionMask_(createImage(width, height, IPL_DEPTH_8U, 1))
    , segmentor_(width, height)
{
    cvSetZero(workingFrame_.get());
    cvSetZero(blankFrame_.get());
    segmentor_.setLearningRate(1);
}

std::unique_ptr<JpegFrame> FramePipeline::process(FrameStore& store, const IplImage* grabbed)
{
    if (grabbed)
        loadWorkingFrame(grabbed);

    applyPrivacyMask(store, workingFrame_.get());

    if (!store.currentImage)
        store.currentImage
            = cvCreateImage(cvGetSize(workingFrame_.get()), workingFrame_->depth, workingFrame_->nChannels);

    // Compressed first, while the frame is still in the cache: the motion
    // model's passes would push it out.
    auto frame = compressFrame(workingFrame_.get());

    // CV_RGB2GRAY on BGR data weighs the channels as they lie in memory; the
    // motion thresholds were tuned with exactly this grey.
    cvCvtColor(workingFrame_.get(), greyImage_.get(), CV_RGB2GRAY);
    const int changed = segmentor_.getSegmentedImageAndUpdateModel(greyImage_.get(), motionMask_.get());
    cvCopy(workingFrame_.get(), store.currentImage);

    if (frame)
        frame->changedPixels = changed;
    return frame;
}

void FramePipeline::loadWorkingFrame(const IplImage* grabbed)
{
    if (grabbed->width == 0 || grabbed->height == 0) {
        cvCopy(blankFrame_.get(), workingFrame_.get());
        return;
    }
    const IplImage* source = grabbed;
    if (grabbed->nChannels != 3) {
        const int code = grabbed->nChannels == 1 ? CV_GRAY2BGR : grabbed->nChannels == 4 ? CV_BGRA2BGR : -1;
        if (code < 0 || grabbed->depth != IPL_DEPTH_8U) {
            platform::logf(
                platform::LogLevel::Warning, "capture", "camera frame with %d channels ignored", grabbed->nChannels);
            cvCopy(blankFrame_.get(), workingFrame_.get());
            return;
        }
        if (!conversion_ || conversion_->width != grabbed->width || conversion_->height != grabbed->height)
            conversion_ = createImage(grabbed->width, grabbed->height, IPL_DEPTH_8U, 3);
        cvCvtColor(grabbed, conversion_.get(), code);
        source = conversion_.get();
    }
    if (source->width == workingFrame_->width && source->height == workingFrame_->height)
        cvCopy(source, workingFrame_.get()); // what bilinear scaling at 1:1 gives, without the arithmetic
    else
        cvResize(source, workingFrame_.get(), CV_INTER_LINEAR);
}

} // namespace capture
