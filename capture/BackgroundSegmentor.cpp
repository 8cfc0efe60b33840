#include "capture/BackgroundSegmentor.h"

#include "capture/IplImageIterator.h"

#include <algorithm>

#include <opencv2/imgproc/imgproc_c.h>

namespace capture {

namespace {

// The per-pixel rules. Values are grey levels x 100; the model always stays
// within 0..25500, so the blend can divide unsigned. Rate is a template
// parameter so the rate the program uses (1) compiles to constant
// multiplications; kAnyRate takes it from `rate`.
inline constexpr int kAnyRate = -1;

template <int Rate> struct PixelRules {
    int t; // threshold x 100
    unsigned rate;
    int decrement;
    int increment;
    int ceiling;

    // (v > b and v - b > t) or (b - v > t), without branches.
    static bool moving(int v, int b, int t) { return ((v > b) & (v - b > t)) | (b - v > t); }

    void update(int v, bool isMoving, int& model, int& confidence) const
    {
        const unsigned r = Rate == kAnyRate ? rate : static_cast<unsigned>(Rate);
        const int step = isMoving ? -decrement : increment;
        const int raised = confidence + step;
        // Moving for long enough: re-seed the pixel from this frame.
        const bool reseed = raised <= 0;
        const int blended
            = static_cast<int>(((100 - r) * static_cast<unsigned>(model) + r * static_cast<unsigned>(v)) / 100);
        const int kept = step > 0 ? blended : model;
        model = reseed ? v : kept;
        confidence = reseed ? increment - decrement : std::min(raised, ceiling);
    }
};

// These loops run on every frame. They are plain row loops so the compiler
// vectorises them, built for AVX2 where the CPU has it. Not under
// ThreadSanitizer: the resolver that picks the clone runs while the program
// is being relocated, before the sanitizer's run-time is up, and crashes
// when instrumented.
#if defined(__SANITIZE_THREAD__)
#define SENTREL_ROW_LOOP
#else
#define SENTREL_ROW_LOOP [[gnu::target_clones("avx2", "default")]]
#endif
SENTREL_ROW_LOOP void compareRow(const unsigned char* grey, const int* model, unsigned char* result, int count, int t)
{
    for (int x = 0; x < count; ++x)
        result[x] = PixelRules<kAnyRate>::moving(grey[x] * 100, model[x], t) ? 255 : 0;
}

SENTREL_ROW_LOOP void updateRow(const unsigned char* input, const unsigned char* mask, int* model, int* confidence,
    int count, const PixelRules<kAnyRate> rules)
{
    for (int x = 0; x < count; ++x)
        rules.update(input[x] * 100, mask[x] != 0, model[x], confidence[x]);
}

// compareRow and updateRow in one pass over the row: the same results with
// half the memory traffic.
template <int Rate>
SENTREL_ROW_LOOP void compareAndUpdateRow(const unsigned char* grey, unsigned char* result, int* model, int* confidence,
    int count, const PixelRules<Rate> rules)
{
    for (int x = 0; x < count; ++x) {
        const int v = grey[x] * 100;
        const bool isMoving = PixelRules<Rate>::moving(v, model[x], rules.t);
        result[x] = isMoving ? 255 : 0;
        rules.update(v, isMoving, model[x], confidence[x]);
    }
}

} // namespace

template <class Rules>
void BackgroundSegmentor::compareAndUpdate(const Rules& rules, IplImage* greyImage, IplImage* resultImage)
{
    IplImageIterator<unsigned char> grey(greyImage);
    IplImageIterator<unsigned char> result(resultImage);
    IplImageIterator<int> model(model_.get());
    IplImageIterator<int> confidence(confidence_.get());
    for (; !grey; grey.nextRow(), result.nextRow(), model.nextRow(), confidence.nextRow())
        compareAndUpdateRow(grey.row(), result.row(), model.row(), confidence.row(), grey.rowElements(), rules);
}

BackgroundSegmentor::BackgroundSegmentor(int frameWidth, int frameHeight)
{
    initializeMethod(frameWidth, frameHeight);
    threshold_ = 20;
}

BackgroundSegmentor::~BackgroundSegmentor()
{
    destroyMethod();
}

void BackgroundSegmentor::initializeMethod(int frameWidth, int frameHeight)
{
    model_ = createImage(frameWidth, frameHeight, IPL_DEPTH_32S, 1);
    confidence_ = createImage(frameWidth, frameHeight, IPL_DEPTH_32S, 1);
    resetBackgroundModel();
    learningRate_ = 2;
    decrement_ = 1;
    increment_ = 3;
    ceiling_ = 300;
}

void BackgroundSegmentor::destroyMethod()
{
    model_.reset();
    confidence_.reset();
}

void BackgroundSegmentor::resetBackgroundModel()
{
    cvSetZero(model_.get());
    cvSetZero(confidence_.get());
    firstFrame_ = true;
}

int BackgroundSegmentor::getSegmentedImageAndUpdateModel(IplImage* greyImage, IplImage* resultImage)
{
    CvScalar mean;
    CvScalar stdDev;
    cvAvgSdv(greyImage, &mean, &stdDev, nullptr);
    threshold_ = getThresholdFromAvgSdv(static_cast<float>(mean.val[0]), static_cast<float>(stdDev.val[0]), threshold_);

    // compareWithBGModel then updateModel, fused: the model learns from the
    // raw mask, before cleaning.
    if (learningRate_ == 1)
        compareAndUpdate(
            PixelRules<1> { threshold_ * 100, 1, decrement_, increment_, ceiling_ }, greyImage, resultImage);
    else
        compareAndUpdate(PixelRules<kAnyRate> { threshold_ * 100, static_cast<unsigned>(learningRate_), decrement_,
                             increment_, ceiling_ },
            greyImage, resultImage);

    if (firstFrame_) {
        cvSetZero(resultImage);
        firstFrame_ = false;
    } else {
        cvErode(resultImage, resultImage, nullptr, 1);
        cvDilate(resultImage, resultImage, nullptr, 1);
    }
    return cvCountNonZero(resultImage);
}

int BackgroundSegmentor::getThresholdFromAvgSdv(float mean, float std_dev, int prev_threshold)
{
    if (std_dev < 30) {
        if (mean <= 50)
            return 10;
        if (mean < 85)
            return 15;
        if (mean > 100)
            return 20;
        return prev_threshold; // 85..100
    }
    if (std_dev <= 40)
        return prev_threshold;
    if (mean <= 55)
        return 15;
    if (mean > 65 && mean < 90)
        return 20;
    if (mean > 90)
        return 25;
    return prev_threshold; // (55, 65] or exactly 90
}

void BackgroundSegmentor::compareWithBGModel(
    IplImage* greyImage, IplImage* resultImage, int differencePixelValueThreshold)
{
    const int t = differencePixelValueThreshold * 100;
    IplImageIterator<unsigned char> grey(greyImage);
    IplImageIterator<unsigned char> result(resultImage);
    IplImageIterator<int> model(model_.get());
    for (; !grey; grey.nextRow(), result.nextRow(), model.nextRow())
        compareRow(grey.row(), model.row(), result.row(), grey.rowElements(), t);
}

void BackgroundSegmentor::updateModel(IplImage* input_img, IplImage* mask_img)
{
    IplImageIterator<unsigned char> input(input_img);
    IplImageIterator<unsigned char> mask(mask_img);
    IplImageIterator<int> model(model_.get());
    IplImageIterator<int> confidence(confidence_.get());
    const PixelRules<kAnyRate> rules { 0, static_cast<unsigned>(learningRate_), decrement_, increment_, ceiling_ };
    for (; !input; input.nextRow(), mask.nextRow(), model.nextRow(), confidence.nextRow())
        updateRow(input.row(), mask.row(), model.row(), confidence.row(), input.rowElements(), rules);
}

} // namespace capture
