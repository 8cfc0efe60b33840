// The per-frame pipeline: a camera picture taken over gives the same
// frames as one copied in, whatever its size and format.

#include "capture/FramePipeline.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgproc.hpp>

namespace {

constexpr int kWidth = 320;
constexpr int kHeight = 240;

std::string bytesOf(const JpegFrame& frame)
{
    return std::string(reinterpret_cast<const char*>(frame.data), frame.size);
}

cv::Mat scenePicture(int index, cv::Size size, int type)
{
    cv::Mat picture(size, CV_8UC3, cv::Scalar(20, 80, 140));
    cv::circle(picture, cv::Point(10 + index * 9 % size.width, size.height / 2), size.height / 6,
        cv::Scalar(220, 40, 90), cv::FILLED);
    cv::RNG rng(static_cast<std::uint64_t>(index + 1));
    cv::Mat noise(size, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 12);
    picture += noise;
    if (type == CV_8UC1)
        cv::cvtColor(picture, picture, cv::COLOR_BGR2GRAY);
    return picture;
}

TEST(FramePipeline, TakenOverPictureGivesTheSameFramesAsACopiedOne)
{
    struct Case {
        int width;
        int height;
        int type;
    };
    // Taken over only at the working size and format; the others are
    // scaled or converted on the copying path.
    constexpr Case kCases[] = { { kWidth, kHeight, CV_8UC3 }, { 640, 480, CV_8UC3 }, { kWidth, kHeight, CV_8UC1 } };
    for (const auto& c : kCases) {
        FrameStore copiedStore;
        FrameStore takenStore;
        capture::FramePipeline copying(kWidth, kHeight);
        capture::FramePipeline taking(kWidth, kHeight);
        for (int i = 0; i < 12; ++i) {
            const cv::Mat picture = scenePicture(i, cv::Size(c.width, c.height), c.type);
            const IplImage header = cvIplImage(picture);
            const auto copied = copying.process(copiedStore, &header);
            cv::Mat own = picture.clone();
            const auto taken = taking.process(takenStore, own);
            // A frame with no new picture: the last one again.
            const auto again = taking.process(takenStore, nullptr);
            const auto copiedAgain = copying.process(copiedStore, nullptr);
            ASSERT_TRUE(copied && taken && again && copiedAgain);
            EXPECT_EQ(bytesOf(*taken), bytesOf(*copied)) << c.width << "x" << c.height << " frame " << i;
            EXPECT_EQ(taken->changedPixels, copied->changedPixels) << "frame " << i;
            EXPECT_EQ(bytesOf(*again), bytesOf(*copiedAgain)) << "frame " << i;
            EXPECT_EQ(std::memcmp(takenStore.currentImage->imageData, copiedStore.currentImage->imageData,
                          static_cast<std::size_t>(copiedStore.currentImage->imageSize)),
                0)
                << "frame " << i;
        }
        cvReleaseImage(&copiedStore.currentImage);
        cvReleaseImage(&takenStore.currentImage);
    }
}

} // namespace
