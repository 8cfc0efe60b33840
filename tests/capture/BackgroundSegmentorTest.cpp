// Motion detection: the threshold table, the marking rule, cleaning, and how
// a stopped object is absorbed into the background.

#include "capture/BackgroundSegmentor.h"

#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/core/core_c.h>
#include <opencv2/imgproc/imgproc_c.h>

namespace {

using capture::BackgroundSegmentor;
using capture::OwnedImage;

constexpr int kWidth = 320;
constexpr int kHeight = 240;

struct Frames {
    OwnedImage grey = capture::createImage(kWidth, kHeight, IPL_DEPTH_8U, 1);
    OwnedImage mask = capture::createImage(kWidth, kHeight, IPL_DEPTH_8U, 1);

    void fill(int value) { cvSet(grey.get(), cvScalarAll(value)); }
    void square(int x, int y, int side, int value)
    {
        cvSetImageROI(grey.get(), cvRect(x, y, side, side));
        cvSet(grey.get(), cvScalarAll(value));
        cvResetImageROI(grey.get());
    }
    int segment(BackgroundSegmentor& s) { return s.getSegmentedImageAndUpdateModel(grey.get(), mask.get()); }
};

TEST(BackgroundSegmentor, ThresholdTableWithHysteresis)
{
    struct Case {
        float mean;
        float stdDev;
        int expected; // previous threshold is 7
    };
    constexpr Case kCases[] = {
        // low contrast
        { 0, 0, 10 },
        { 50, 29.9f, 10 },
        { 50.1f, 0, 15 },
        { 84.9f, 0, 15 },
        { 85, 0, 7 },
        { 92, 0, 7 },
        { 100, 0, 7 },
        { 100.1f, 0, 20 },
        { 255, 0, 20 },
        // the gap between the bands keeps the previous threshold
        { 10, 30, 7 },
        { 150, 35, 7 },
        { 250, 40, 7 },
        // high contrast
        { 0, 40.1f, 15 },
        { 55, 80, 15 },
        { 55.1f, 41, 7 },
        { 65, 41, 7 },
        { 65.1f, 41, 20 },
        { 89.9f, 41, 20 },
        { 90, 41, 7 },
        { 90.1f, 41, 25 },
        { 200, 100, 25 },
    };
    for (const auto& c : kCases)
        EXPECT_EQ(BackgroundSegmentor::getThresholdFromAvgSdv(c.mean, c.stdDev, 7), c.expected)
            << "mean " << c.mean << " sd " << c.stdDev;
}

TEST(BackgroundSegmentor, ThresholdFollowsTheFrameAndCarriesOver)
{
    BackgroundSegmentor s(kWidth, kHeight);
    Frames f;
    EXPECT_EQ(s.threshold(), 20);
    f.fill(90); // inside the gap: the initial 20 stays
    f.segment(s);
    EXPECT_EQ(s.threshold(), 20);
    f.fill(40);
    f.segment(s);
    EXPECT_EQ(s.threshold(), 10);
    f.fill(90); // back in the gap: 10 carries over
    f.segment(s);
    EXPECT_EQ(s.threshold(), 10);
}

TEST(BackgroundSegmentor, FirstFrameSeedsAndReportsNothing)
{
    BackgroundSegmentor s(kWidth, kHeight);
    Frames f;
    f.fill(40);
    f.square(100, 100, 50, 250);
    EXPECT_EQ(f.segment(s), 0);
    EXPECT_EQ(cvCountNonZero(f.mask.get()), 0);
    // The model took the frame's values directly.
    EXPECT_EQ(CV_IMAGE_ELEM(s.backgroundModel(), BackgroundSegmentor::Cell, 120, 120), 25000);
    EXPECT_EQ(CV_IMAGE_ELEM(s.backgroundModel(), BackgroundSegmentor::Cell, 10, 10), 4000);
    EXPECT_EQ(f.segment(s), 0); // a static scene stays still
}

TEST(BackgroundSegmentor, MarksOnlyDifferencesBeyondTheThreshold)
{
    // Threshold 10 on a dark uniform scene; a 5x5 block survives cleaning
    // as 25 pixels.
    struct Case {
        int delta;
        int expected;
    };
    constexpr Case kCases[] = { { 10, 0 }, { 11, 25 }, { -10, 0 }, { -11, 25 }, { 0, 0 } };
    for (const auto& c : kCases) {
        BackgroundSegmentor s(kWidth, kHeight);
        Frames f;
        f.fill(40);
        f.segment(s);
        f.square(60, 60, 5, 40 + c.delta);
        EXPECT_EQ(s.threshold(), 10);
        EXPECT_EQ(f.segment(s), c.expected) << "delta " << c.delta;
    }
}

TEST(BackgroundSegmentor, CleaningRemovesIsolatedPixels)
{
    BackgroundSegmentor s(kWidth, kHeight);
    Frames f;
    f.fill(40);
    f.segment(s);
    CV_IMAGE_ELEM(f.grey.get(), unsigned char, 30, 30) = 200;
    CV_IMAGE_ELEM(f.grey.get(), unsigned char, 31, 90) = 200;
    CV_IMAGE_ELEM(f.grey.get(), unsigned char, 31, 91) = 200; // a pair is still too thin
    EXPECT_EQ(f.segment(s), 0);
    EXPECT_EQ(cvCountNonZero(f.mask.get()), 0);
}

TEST(BackgroundSegmentor, StoppedObjectIsAbsorbedWhenConfidenceRunsOut)
{
    // A still pixel gains 3 confidence a frame up to 300; a moving one loses
    // 1 and is re-seeded when it would reach 0. The frame on which it is
    // re-seeded is still counted.
    struct Case {
        int stillFrames;
        int movingFramesCounted;
    };
    constexpr Case kCases[] = {
        { 20, 59 }, // 2 after seeding + 19 x 3
        { 150, 300 }, // at the ceiling
    };
    for (const auto& c : kCases) {
        BackgroundSegmentor s(kWidth, kHeight);
        s.setLearningRate(1);
        Frames f;
        f.fill(40);
        for (int i = 0; i < c.stillFrames; ++i)
            f.segment(s);
        f.square(100, 100, 20, 200);
        int counted = 0;
        for (int i = 0; i < c.movingFramesCounted + 5; ++i) {
            const int moving = f.segment(s);
            if (i < c.movingFramesCounted) {
                EXPECT_EQ(moving, 400) << "frame " << i << " after warm-up " << c.stillFrames;
            }
            if (moving)
                ++counted;
        }
        EXPECT_EQ(counted, c.movingFramesCounted) << "warm-up " << c.stillFrames;
    }
}

TEST(BackgroundSegmentor, StillPixelsBlendOnePercent)
{
    BackgroundSegmentor s(kWidth, kHeight);
    s.setLearningRate(1.9); // truncated to 1
    EXPECT_EQ(s.learningRate(), 1);
    Frames f;
    f.fill(40);
    f.segment(s);
    f.fill(45); // within the threshold: still, blended
    f.segment(s);
    EXPECT_EQ(CV_IMAGE_ELEM(s.backgroundModel(), BackgroundSegmentor::Cell, 5, 5), (99 * 4000 + 4500) / 100);
}

TEST(BackgroundSegmentor, ResetStartsOver)
{
    BackgroundSegmentor s(kWidth, kHeight);
    Frames f;
    f.fill(40);
    f.segment(s);
    s.resetBackgroundModel();
    EXPECT_EQ(cvCountNonZero(s.backgroundModel()), 0);
    EXPECT_EQ(cvCountNonZero(s.confidence()), 0);
    f.fill(200);
    EXPECT_EQ(f.segment(s), 0);
}

TEST(BackgroundSegmentor, VectorPassesFollowThePixelRules)
{
    // Model and confidence after each frame of a noisy scene with objects
    // coming and going, against the rules written out pixel by pixel, at
    // the program's rate (1) and at another (its own code path).
    for (const int rate : { 1, 2 }) {
        BackgroundSegmentor s(kWidth, kHeight);
        s.setLearningRate(rate);
        std::vector<int> model(kWidth * kHeight, 0);
        std::vector<int> confidence(kWidth * kHeight, 0);
        Frames f;
        cv::RNG rng(11);
        cv::Mat background(kHeight, kWidth, CV_8UC1);
        rng.fill(background, cv::RNG::UNIFORM, 0, 256);
        for (int frame = 0; frame < 80; ++frame) {
            cv::Mat grey = cv::cvarrToMat(f.grey.get());
            background.copyTo(grey);
            cv::Mat noise(kHeight, kWidth, CV_8UC1);
            rng.fill(noise, cv::RNG::UNIFORM, 0, 30);
            grey += noise;
            if (frame % 7 < 4) // an object that comes and goes; a new one each time
                grey(cv::Rect(rng.uniform(0, 200), rng.uniform(0, 120), 100, 100)).setTo(rng.uniform(0, 256));
            f.segment(s);
            const int t = s.threshold() * 100;
            for (int y = 0; y < kHeight; ++y) {
                for (int x = 0; x < kWidth; ++x) {
                    const std::size_t i = static_cast<std::size_t>(y * kWidth + x);
                    const int v = CV_IMAGE_ELEM(f.grey.get(), unsigned char, y, x) * 100;
                    const int b = model[i];
                    const bool moving = (v > b && v - b > t) || b - v > t;
                    const int step = moving ? -1 : 3;
                    const int raised = confidence[i] + step;
                    const int kept = step > 0 ? ((100 - rate) * b + rate * v) / 100 : b;
                    model[i] = raised <= 0 ? v : kept;
                    confidence[i] = raised <= 0 ? 2 : std::min(raised, 300);
                    ASSERT_EQ(CV_IMAGE_ELEM(s.backgroundModel(), BackgroundSegmentor::Cell, y, x), model[i])
                        << "rate " << rate << " frame " << frame << " at " << x << "," << y;
                    ASSERT_EQ(CV_IMAGE_ELEM(s.confidence(), BackgroundSegmentor::Cell, y, x), confidence[i])
                        << "rate " << rate << " frame " << frame << " at " << x << "," << y;
                }
            }
        }
    }
}

TEST(BackgroundSegmentor, OpeningGivesWhatOpenCvGives)
{
    // Cleaning must keep marking exactly the pixels OpenCV's erode and
    // dilate left, at the edges too: sizes down to one row or column,
    // sparse and dense masks, and grey values besides 0 and 255.
    struct Case {
        int width;
        int height;
        int percentSet;
        bool binary;
    };
    constexpr Case kCases[]
        = { { 320, 240, 50, true }, { 320, 240, 90, true }, { 320, 240, 10, true }, { 37, 5, 70, true },
              { 1, 9, 80, true }, { 9, 1, 80, true }, { 2, 2, 100, true }, { 1, 1, 100, true }, { 33, 17, 0, false } };
    BackgroundSegmentor s(kWidth, kHeight);
    cv::RNG rng(7);
    for (const auto& c : kCases) {
        OwnedImage mask = capture::createImage(c.width, c.height, IPL_DEPTH_8U, 1);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                CV_IMAGE_ELEM(mask.get(), unsigned char, y, x) = c.binary
                    ? (rng.uniform(0, 100) < c.percentSet ? 255 : 0)
                    : static_cast<unsigned char>(rng.uniform(0, 256));
        OwnedImage expected(cvCloneImage(mask.get()));
        cvErode(expected.get(), expected.get(), nullptr, 1);
        cvDilate(expected.get(), expected.get(), nullptr, 1);
        s.openMask(mask.get());
        int differing = 0;
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x)
                differing += CV_IMAGE_ELEM(mask.get(), unsigned char, y, x)
                    != CV_IMAGE_ELEM(expected.get(), unsigned char, y, x);
        EXPECT_EQ(differing, 0) << c.width << "x" << c.height << " " << c.percentSet << "%";
    }
}

} // namespace
