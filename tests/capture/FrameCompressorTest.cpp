// JPEG frames and the privacy mask.

#include "capture/FrameCompressor.h"
#include "capture/FrameStore.h"
#include "capture/PrivacyMask.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

using capture::OwnedImage;

// Wraps the frame's bytes in a one-row matrix header and lets OpenCV decode them. The default
// IMREAD_UNCHANGED keeps a grey JPEG at one channel, so callers can check the channel count. Bytes
// that do not decode give an empty Mat.
cv::Mat decode(const JpegFrame& frame, int flags = cv::IMREAD_UNCHANGED)
{
    return cv::imdecode(cv::Mat(1, static_cast<int>(frame.size), CV_8U, frame.data), flags);
}

// Besides the markers and size, the test expects a frame straight from compressFrame to carry a
// zero timestamp and zero changedPixels.
TEST(FrameCompressor, BlackFrameIsACompleteJpegOfItsSize)
{
    OwnedImage black = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cvSetZero(black.get());
    const auto frame = capture::compressFrame(black.get());
    ASSERT_TRUE(frame);
    ASSERT_GT(frame->size, 4u);
    EXPECT_EQ(frame->data[0], 0xFF); // SOI
    EXPECT_EQ(frame->data[1], 0xD8);
    // If size counted spare bytes after the image, these two bytes would not be the EOI marker.
    EXPECT_EQ(frame->data[frame->size - 2], 0xFF); // EOI ends the file exactly
    EXPECT_EQ(frame->data[frame->size - 1], 0xD9);
    EXPECT_EQ(frame->timestamp, 0u);
    EXPECT_EQ(frame->changedPixels, 0);

    const cv::Mat picture = decode(*frame);
    ASSERT_FALSE(picture.empty());
    EXPECT_EQ(picture.cols, 320);
    EXPECT_EQ(picture.rows, 240);
    EXPECT_EQ(picture.channels(), 3);
    // reshape(1) views the three channels as one, so countNonZero checks every byte. Zero means
    // black came back exactly.
    EXPECT_EQ(cv::countNonZero(picture.reshape(1)), 0);
}

TEST(FrameCompressor, KeepsColourOrderAndRowStride)
{
    // 37 pixels wide: rows are padded, so a stride mistake shears the picture.
    OwnedImage image = capture::createImage(37, 20, IPL_DEPTH_8U, 3);
    // With unpadded rows, widthStep would equal width times channels and the test would not
    // exercise a stride that differs from the pixel data.
    ASSERT_NE(image->widthStep, 37 * 3);
    cvSet(image.get(), cvScalar(255, 0, 0)); // blue in BGR
    const auto frame = capture::compressFrame(image.get());
    ASSERT_TRUE(frame);
    const cv::Mat picture = decode(*frame, cv::IMREAD_COLOR);
    ASSERT_EQ(picture.cols, 37);
    // Row 10, column 18 is the middle of the 20 by 37 picture. Channel 0 is blue and channel 2 is
    // red in BGR, and the bounds leave room for JPEG loss.
    const cv::Vec3b centre = picture.at<cv::Vec3b>(10, 18);
    EXPECT_GT(centre[0], 200); // blue stays blue
    EXPECT_LT(centre[2], 60);
}

TEST(FrameCompressor, GreyFramesAndUnsupportedImages)
{
    OwnedImage grey = capture::createImage(64, 48, IPL_DEPTH_8U, 1);
    cvSet(grey.get(), cvScalarAll(128));
    const auto frame = capture::compressFrame(grey.get());
    ASSERT_TRUE(frame);
    // A one-channel picture is compressed as a one-channel JPEG.
    EXPECT_EQ(decode(*frame).channels(), 1);

    OwnedImage twoChannels = capture::createImage(64, 48, IPL_DEPTH_8U, 2);
    OwnedImage deep = capture::createImage(64, 48, IPL_DEPTH_16U, 3);
    cvSetZero(twoChannels.get());
    cvSetZero(deep.get());
    // Two channels, 16-bit depth and a null image are each refused with an empty result, not a
    // crash.
    EXPECT_FALSE(capture::compressFrame(twoChannels.get()));
    EXPECT_FALSE(capture::compressFrame(deep.get()));
    EXPECT_FALSE(capture::compressFrame(nullptr));
}

// Noise compresses to far more than the first output buffer, so the
// output grows several times. A cap that stops it half-way is an error
// inside libjpeg after growing: nothing may be freed twice or leaked (the
// sanitizer builds check), and the same picture under a larger cap is whole.
TEST(FrameCompressor, ErrorAfterTheOutputHasGrownLosesNothing)
{
    OwnedImage noise = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cv::Mat pixels = cv::cvarrToMat(noise.get());
    cv::randu(pixels, cv::Scalar::all(0), cv::Scalar::all(256));

    const auto whole = capture::compressFrame(noise.get());
    ASSERT_TRUE(whole);
    // Over 32 KiB of output makes sure the capped runs below fail after the buffer has grown at
    // least once.
    ASSERT_GT(whole->size, 32u * 1024) << "noise should need more than one buffer growth";
    const cv::Mat picture = decode(*whole);
    EXPECT_EQ(picture.cols, 320);
    EXPECT_EQ(picture.rows, 240);

    // A cap of 1 byte fails at once, 20000 fails part-way through growth, and one byte under the
    // whole size fails at the very end.
    for (std::size_t cap : { std::size_t { 1 }, std::size_t { 20000 }, std::size_t { whole->size - 1 } })
        EXPECT_FALSE(capture::compressFrame(noise.get(), cap)) << cap;
    // libjpeg asks for more room as soon as the buffer is full: one byte
    // to spare.
    const auto capped = capture::compressFrame(noise.get(), whole->size + 1);
    ASSERT_TRUE(capped);
    // So a cap has to exceed the final size by at least one byte. The whole picture then comes out
    // byte for byte at its uncapped size.
    EXPECT_EQ(capped->size, whole->size);
}

// One compressor for frame after frame, of other sizes and kinds, and after
// a failed frame, gives the bytes a fresh compression gives.
TEST(FrameCompressor, AReusedCompressorGivesTheBytesOfAFreshOne)
{
    OwnedImage noise = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cv::Mat noisePixels = cv::cvarrToMat(noise.get());
    cv::randu(noisePixels, cv::Scalar::all(0), cv::Scalar::all(256));
    OwnedImage small = capture::createImage(37, 20, IPL_DEPTH_8U, 3);
    cvSet(small.get(), cvScalar(255, 0, 0));
    OwnedImage grey = capture::createImage(64, 48, IPL_DEPTH_8U, 1);
    cvSet(grey.get(), cvScalarAll(128));
    OwnedImage gradient = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cv::Mat gradientPixels = cv::cvarrToMat(gradient.get());
    // Each row gets its own colour, for example y = 100 gives (100, 155, 188). The modulo keeps
    // the third channel within a byte.
    for (int y = 0; y < 240; ++y)
        gradientPixels.row(y).setTo(cv::Scalar(y, 255 - y, (y * 7) % 256));

    // Reference bytes from compressFrame, compared with what the one reused compressor gives for
    // the same image.
    const auto fresh = [](const IplImage* image) {
        const auto frame = capture::compressFrame(image);
        return std::vector<unsigned char>(frame->data, frame->data + frame->size);
    };
    // Large to larger noise, then small colour, then grey, then back to the first image. Size and
    // kind change in both directions, and the gradient must match its reference again at the end.
    const IplImage* sequence[] = { gradient.get(), noise.get(), small.get(), grey.get(), gradient.get() };
    capture::FrameCompressor compressor;
    for (const IplImage* image : sequence) {
        const auto frame = compressor.compress(image);
        ASSERT_TRUE(frame);
        EXPECT_EQ(std::vector<unsigned char>(frame->data, frame->data + frame->size), fresh(image))
            << image->width << "x" << image->height << "x" << image->nChannels;
    }

    // A frame over the cap fails; the next one is whole again.
    const auto whole = capture::compressFrame(noise.get());
    // One byte under noise's size, so noise fails. The gradient after it must still match its
    // reference, showing the failure leaves nothing behind that changes later output.
    capture::FrameCompressor capped(whole->size - 1);
    EXPECT_FALSE(capped.compress(noise.get()));
    const auto after = capped.compress(gradient.get());
    ASSERT_TRUE(after);
    EXPECT_EQ(std::vector<unsigned char>(after->data, after->data + after->size), fresh(gradient.get()));
}

// By these cases, a mask pixel hides the frame pixel only when all three of its channels are 14 or
// less. A 15 in any single channel leaves the pixel shown.
TEST(PrivacyMask, HidesOnlyNearBlackMaskPixels)
{
    struct Case {
        cv::Scalar maskPixel; // B, G, R
        bool hidden;
    };
    const Case kCases[] = {
        { cv::Scalar(14, 14, 14), true },
        { cv::Scalar(0, 0, 0), true },
        { cv::Scalar(15, 0, 0), false },
        { cv::Scalar(0, 15, 0), false },
        { cv::Scalar(0, 0, 15), false },
        { cv::Scalar(255, 255, 255), false },
    };
    for (const auto& c : kCases) {
        OwnedImage mask = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
        OwnedImage frame = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
        cvSet(mask.get(), cvScalarAll(255));
        // Red is 230 in the frame, so a hidden pixel is told apart by its red channel dropping to
        // 0.
        cvSet(frame.get(), cvScalar(10, 120, 230));
        cvSet2D(mask.get(), 100, 200, cvScalar(c.maskPixel[0], c.maskPixel[1], c.maskPixel[2]));
        capture::blackOutMasked(mask.get(), frame.get());
        const CvScalar pixel = cvGet2D(frame.get(), 100, 200);
        EXPECT_EQ(pixel.val[2] == 0, c.hidden) << c.maskPixel;
        // Only the one dark mask pixel may act. The pixels to its right and below keep their red
        // of 230.
        EXPECT_EQ(cvGet2D(frame.get(), 100, 201).val[2], 230); // neighbours untouched
        EXPECT_EQ(cvGet2D(frame.get(), 101, 200).val[2], 230);
    }
}

// A 10 by 5 mask on a 320 by 240 frame. Only the overlap is blacked out: (4, 9) is the mask's last
// pixel and turns 0, while row 5 and column 10 lie outside it and stay 99.
TEST(PrivacyMask, SmallerMaskTouchesNothingOutsideEither)
{
    OwnedImage mask = capture::createImage(10, 5, IPL_DEPTH_8U, 3);
    OwnedImage frame = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cvSetZero(mask.get());
    cvSet(frame.get(), cvScalarAll(99));
    capture::blackOutMasked(mask.get(), frame.get());
    EXPECT_EQ(cvGet2D(frame.get(), 4, 9).val[0], 0);
    EXPECT_EQ(cvGet2D(frame.get(), 5, 0).val[0], 99);
    EXPECT_EQ(cvGet2D(frame.get(), 0, 10).val[0], 99);
}

// Each test gets a folder named by process id and test name, so runs in parallel share no files.
// TearDown removes it.
class PrivacyFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = std::filesystem::temp_directory_path()
            / ("privacy-" + std::to_string(::getpid()) + "-"
                + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string path(const char* name) const { return (dir_ / name).string(); }

    std::filesystem::path dir_;
};

TEST_F(PrivacyFile, LoadsScalesOrRejects)
{
    // A missing file and bytes that are no picture both give an empty mask.
    EXPECT_FALSE(capture::loadPrivacyMask(path("missing.jpg"), 320, 240));

    std::ofstream(path("garbage.jpg")) << "not a picture";
    EXPECT_FALSE(capture::loadPrivacyMask(path("garbage.jpg"), 320, 240));

    // The 160 by 120 picture is loaded at 320 by 240, doubling it, so the black half covers
    // columns 0 to 159. Column 100 is dark and column 220 white, with bounds that allow for JPEG
    // and scaling blur.
    cv::Mat picture(120, 160, CV_8UC3, cv::Scalar(255, 255, 255));
    picture(cv::Rect(0, 0, 80, 120)).setTo(cv::Scalar(0, 0, 0)); // left half black
    ASSERT_TRUE(cv::imwrite(path("half.jpg"), picture));
    const OwnedImage mask = capture::loadPrivacyMask(path("half.jpg"), 320, 240);
    ASSERT_TRUE(mask);
    EXPECT_EQ(mask->width, 320);
    EXPECT_EQ(mask->height, 240);
    EXPECT_EQ(mask->nChannels, 3);
    EXPECT_LT(cvGet2D(mask.get(), 120, 100).val[0], 15);
    EXPECT_GT(cvGet2D(mask.get(), 120, 220).val[0], 200);
}

TEST(PrivacyMask, KeepsTheNewestUnmaskedFrameAlongsideTheMaskedOne)
{
    FrameStore store;
    capture::FrameCompressor compressor;
    OwnedImage frame = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cvSet(frame.get(), cvScalarAll(200));

    // With no mask set, the frame is left as it is and no unmasked copy is made.
    capture::applyPrivacyMask(store, frame.get(), compressor);
    EXPECT_EQ(store.unmaskedFrame, nullptr) << "no mask, no unmasked copy";
    EXPECT_EQ(cvGet2D(frame.get(), 0, 0).val[0], 200);

    OwnedImage mask = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
    cvSet(mask.get(), cvScalarAll(255));
    // Blacks out columns 0 to 159 through the region of interest, leaving the right half white.
    cvSetImageROI(mask.get(), cvRect(0, 0, 160, 240));
    cvSetZero(mask.get());
    cvResetImageROI(mask.get());
    store.privacyMask = mask.get();

    // Two rounds show the unmasked copy is replaced by the newest frame each call. Column 40 lies
    // in the masked half and column 280 outside it.
    for (int brightness : { 200, 100 }) {
        cvSet(frame.get(), cvScalarAll(brightness));
        capture::applyPrivacyMask(store, frame.get(), compressor);
        ASSERT_NE(store.unmaskedFrame, nullptr);
        const cv::Mat unmasked = decode(*store.unmaskedFrame, cv::IMREAD_COLOR);
        EXPECT_NEAR(unmasked.at<cv::Vec3b>(120, 40)[0], brightness, 3) << "unmasked copy is the newest frame";
        EXPECT_EQ(cvGet2D(frame.get(), 120, 40).val[0], 0) << "masked half";
        EXPECT_EQ(cvGet2D(frame.get(), 120, 280).val[0], brightness);
    }
    // The test frees the copy and clears the mask pointer itself. The mask image is destroyed
    // before the store, and the store is not left pointing at it.
    delete store.unmaskedFrame;
    store.privacyMask = nullptr;
}

} // namespace
