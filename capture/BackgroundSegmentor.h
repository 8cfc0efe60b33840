#pragma once
// Per-pixel background model for motion detection on grey frames. Works in
// fixed point (grey levels times 100), picks its difference threshold from
// the frame's brightness and contrast with hysteresis, and absorbs objects
// that stay still long enough through a per-pixel confidence counter.
// Used by the capture thread only; not thread-safe.

#include "capture/IplImageOwner.h"

#include <cstdint>
#include <vector>

namespace capture {

class BackgroundSegmentor {
public:
    // An element of the model and confidence images: 16 bits hold the model
    // (0..25500) and the confidence (up to the ceiling, 300).
    using Cell = std::int16_t;

    BackgroundSegmentor(int frameWidth, int frameHeight);
    ~BackgroundSegmentor();
    BackgroundSegmentor(const BackgroundSegmentor&) = delete;
    BackgroundSegmentor& operator=(const BackgroundSegmentor&) = delete;

    void initializeMethod(int frameWidth, int frameHeight);
    void destroyMethod();
    // Zeroes model and confidence; the next frame seeds the model.
    void resetBackgroundModel();

    // Marks moving pixels of `greyImage` (8-bit, one channel, frame size) in
    // `resultImage` (255 moving, 0 still), adapts the model and returns the
    // count of moving pixels after erode-then-dilate cleaning. The first
    // frame after a reset only seeds the model and returns 0.
    int getSegmentedImageAndUpdateModel(IplImage* greyImage, IplImage* resultImage);

    // The threshold table: two bands of contrast with hysteresis gaps in
    // which the previous threshold is kept.
    static int getThresholdFromAvgSdv(float mean, float std_dev, int prev_threshold);

    void compareWithBGModel(IplImage* greyImage, IplImage* resultImage, int differencePixelValueThreshold);
    void updateModel(IplImage* input_img, IplImage* mask_img);
    // Erodes, then dilates `mask` (8-bit, one channel) with a 3x3 square,
    // in place: the same pixels as cvErode then cvDilate with their
    // default kernel, in two row passes without allocating per frame.
    void openMask(IplImage* mask);

    // Percent of the new frame blended into a still pixel's background.
    void setLearningRate(double rate) { learningRate_ = static_cast<int>(rate); }
    int learningRate() const { return learningRate_; }
    int threshold() const { return threshold_; }
    IplImage* backgroundModel() const { return model_.get(); }
    IplImage* confidence() const { return confidence_.get(); }

private:
    // compareWithBGModel and updateModel in one pass.
    template <class Rules> void compareAndUpdate(const Rules& rules, IplImage* greyImage, IplImage* resultImage);

    int threshold_ = 20;
    bool firstFrame_ = true;
    int learningRate_ = 2;
    int decrement_ = 1;
    int increment_ = 3;
    int ceiling_ = 300;
    OwnedImage model_; // Cell, grey level x 100
    OwnedImage confidence_; // Cell
    OwnedImage eroded_; // openMask's middle step
    std::vector<unsigned char> columns_; // openMask's vertical results of a row
};

} // namespace capture
