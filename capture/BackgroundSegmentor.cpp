#include "capture/BackgroundSegmentor.h"

#include "capture/IplImageIterator.h"

#include <algorithm>
#include <cstdint>

#include <opencv2/imgproc/imgproc_c.h>

namespace capture {

namespace {

using Cell = BackgroundSegmentor::Cell;

// The per-pixel rules, at any learning rate. Values are grey levels x 100;
// the model always stays within 0..25500, so the blend can divide unsigned.
struct PixelRules {
    int t; // threshold x 100
    unsigned rate;
    int decrement;
    int increment;
    int ceiling;

    // (v > b and v - b > t) or (b - v > t), without branches.
    static bool moving(int v, int b, int t) { return ((v > b) & (v - b > t)) | (b - v > t); }

    void update(int v, bool isMoving, Cell& model, Cell& confidence) const
    {
        const int step = isMoving ? -decrement : increment;
        const int raised = confidence + step;
        // Moving for long enough: re-seed the pixel from this frame.
        const bool reseed = raised <= 0;
        const int blended
            = static_cast<int>(((100 - rate) * static_cast<unsigned>(model) + rate * static_cast<unsigned>(v)) / 100);
        const int kept = step > 0 ? blended : model;
        model = static_cast<Cell>(reseed ? v : kept);
        confidence = static_cast<Cell>(reseed ? increment - decrement : std::min(raised, ceiling));
    }
};

// The same rules at the rate the program uses (1), in 16-bit arithmetic so
// that a vector holds twice the pixels. Every value fits: model and grey x
// 100 within 0..25500, their difference within +-25500, confidence within
// -decrement..ceiling + increment.
struct OnePercentRules {
    Cell t;
    Cell decrement;
    Cell increment;
    Cell ceiling;

    static bool moving(Cell v, Cell b, Cell t)
    {
        return ((v > b) & (static_cast<Cell>(v - b) > t)) | (static_cast<Cell>(b - v) > t);
    }

    // (99 * model + 100 * grey) / 100 as grey + model - ceil(model / 100);
    // the division by a multiply and shift, exact below 2^15.
    static constexpr Cell blend(Cell model, unsigned char grey)
    {
        const auto up = static_cast<std::uint16_t>(model + 99); // <= 25599
        const auto ceilHundredth = static_cast<Cell>((static_cast<std::uint32_t>(up) * 5243u) >> 19);
        return static_cast<Cell>(grey + model - ceilHundredth);
    }

    void update(unsigned char grey, Cell v, bool isMoving, Cell& model, Cell& confidence) const
    {
        const Cell step = isMoving ? static_cast<Cell>(-decrement) : increment;
        const auto raised = static_cast<Cell>(confidence + step);
        const bool reseed = raised <= 0;
        const Cell kept = step > 0 ? blend(model, grey) : model;
        model = reseed ? v : kept;
        confidence = reseed ? static_cast<Cell>(increment - decrement) : std::min(raised, ceiling);
    }
};

constexpr bool oneBlendIsExact()
{
    for (int model = 0; model <= 25500; ++model)
        for (int grey : { 0, 1, 127, 254, 255 })
            if (OnePercentRules::blend(static_cast<Cell>(model), static_cast<unsigned char>(grey))
                != (99 * model + grey * 100) / 100)
                return false;
    return true;
}
static_assert(oneBlendIsExact());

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
SENTREL_ROW_LOOP void compareRow(const unsigned char* grey, const Cell* model, unsigned char* result, int count, int t)
{
    for (int x = 0; x < count; ++x)
        result[x] = PixelRules::moving(grey[x] * 100, model[x], t) ? 255 : 0;
}

SENTREL_ROW_LOOP void updateRow(const unsigned char* input, const unsigned char* mask, Cell* model, Cell* confidence,
    int count, const PixelRules rules)
{
    for (int x = 0; x < count; ++x)
        rules.update(input[x] * 100, mask[x] != 0, model[x], confidence[x]);
}

// compareRow and updateRow in one pass over the row: the same results with
// half the memory traffic.
SENTREL_ROW_LOOP void compareAndUpdateRow(
    const unsigned char* grey, unsigned char* result, Cell* model, Cell* confidence, int count, const PixelRules rules)
{
    for (int x = 0; x < count; ++x) {
        const int v = grey[x] * 100;
        const bool isMoving = PixelRules::moving(v, model[x], rules.t);
        result[x] = isMoving ? 255 : 0;
        rules.update(v, isMoving, model[x], confidence[x]);
    }
}

SENTREL_ROW_LOOP void compareAndUpdateRow(const unsigned char* grey, unsigned char* result, Cell* model,
    Cell* confidence, int count, const OnePercentRules rules)
{
    for (int x = 0; x < count; ++x) {
        const auto v = static_cast<Cell>(grey[x] * 100);
        const bool isMoving = OnePercentRules::moving(v, model[x], rules.t);
        result[x] = isMoving ? 255 : 0;
        rules.update(grey[x], v, isMoving, model[x], confidence[x]);
    }
}

// One 3x3 pass of erosion (Take = min) or dilation (Take = max) from `in`
// to `out`, rows `step` bytes apart; pixels outside the image are ignored,
// as OpenCV ignores them. `columns` holds a row's vertical results.
template <class Take>
SENTREL_ROW_LOOP void morphRow(const unsigned char* above, const unsigned char* row, const unsigned char* below,
    unsigned char* __restrict out, unsigned char* __restrict columns, int width, Take take)
{
    for (int x = 0; x < width; ++x)
        columns[x] = take(take(above[x], row[x]), below[x]);
    out[0] = width > 1 ? take(columns[0], columns[1]) : columns[0];
    for (int x = 1; x < width - 1; ++x)
        out[x] = take(take(columns[x - 1], columns[x]), columns[x + 1]);
    if (width > 1)
        out[width - 1] = take(columns[width - 2], columns[width - 1]);
}

template <class Take>
void morph(const unsigned char* in, long inStep, unsigned char* out, long outStep, int width, int height,
    unsigned char* columns, Take take)
{
    for (int y = 0; y < height; ++y) {
        const unsigned char* row = in + y * inStep;
        // A missing neighbour row stands in as the row itself: min/max
        // with itself changes nothing.
        const unsigned char* above = y > 0 ? row - inStep : row;
        const unsigned char* below = y + 1 < height ? row + inStep : row;
        morphRow(above, row, below, out + y * outStep, columns, width, take);
    }
}

struct Min {
    unsigned char operator()(unsigned char a, unsigned char b) const { return a < b ? a : b; }
};
struct Max {
    unsigned char operator()(unsigned char a, unsigned char b) const { return a > b ? a : b; }
};

} // namespace

void BackgroundSegmentor::openMask(IplImage* mask)
{
    const int width = mask->width;
    const int height = mask->height;
    if (!eroded_ || eroded_->width != width || eroded_->height != height)
        eroded_ = createImage(width, height, IPL_DEPTH_8U, 1);
    columns_.resize(static_cast<std::size_t>(width));
    auto* pixels = reinterpret_cast<unsigned char*>(mask->imageData);
    auto* eroded = reinterpret_cast<unsigned char*>(eroded_->imageData);
    morph(pixels, mask->widthStep, eroded, eroded_->widthStep, width, height, columns_.data(), Min {});
    morph(eroded, eroded_->widthStep, pixels, mask->widthStep, width, height, columns_.data(), Max {});
}

template <class Rules>
void BackgroundSegmentor::compareAndUpdate(const Rules& rules, IplImage* greyImage, IplImage* resultImage)
{
    IplImageIterator<unsigned char> grey(greyImage);
    IplImageIterator<unsigned char> result(resultImage);
    IplImageIterator<Cell> model(model_.get());
    IplImageIterator<Cell> confidence(confidence_.get());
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
    model_ = createImage(frameWidth, frameHeight, IPL_DEPTH_16S, 1);
    confidence_ = createImage(frameWidth, frameHeight, IPL_DEPTH_16S, 1);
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
        compareAndUpdate(OnePercentRules { static_cast<Cell>(threshold_ * 100), static_cast<Cell>(decrement_),
                             static_cast<Cell>(increment_), static_cast<Cell>(ceiling_) },
            greyImage, resultImage);
    else
        compareAndUpdate(
            PixelRules { threshold_ * 100, static_cast<unsigned>(learningRate_), decrement_, increment_, ceiling_ },
            greyImage, resultImage);

    if (firstFrame_) {
        cvSetZero(resultImage);
        firstFrame_ = false;
    } else {
        openMask(resultImage);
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
    IplImageIterator<Cell> model(model_.get());
    for (; !grey; grey.nextRow(), result.nextRow(), model.nextRow())
        compareRow(grey.row(), model.row(), result.row(), grey.rowElements(), t);
}

void BackgroundSegmentor::updateModel(IplImage* input_img, IplImage* mask_img)
{
    IplImageIterator<unsigned char> input(input_img);
    IplImageIterator<unsigned char> mask(mask_img);
    IplImageIterator<Cell> model(model_.get());
    IplImageIterator<Cell> confidence(confidence_.get());
    const PixelRules rules { 0, static_cast<unsigned>(learningRate_), decrement_, increment_, ceiling_ };
    for (; !input; input.nextRow(), mask.nextRow(), model.nextRow(), confidence.nextRow())
        updateRow(input.row(), mask.row(), model.row(), confidence.row(), input.rowElements(), rules);
}

} // namespace capture
