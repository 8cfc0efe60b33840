// Decoding pre-buffer frames into the recorder's working image.

#include "capture/JpegDecoder.h"
#include "capture/IplImageOwner.h"
#include "tests/record_module/RecordTestSupport.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

namespace {

using capture::decodeJpeg;
using sentrel::testing::bytesOf;
using sentrel::testing::jpegOf;

std::span<const std::uint8_t> spanOf(const std::string& bytes)
{
    // The span only points into the string's bytes, so it stays valid only while that string
    // lives; each call here passes a named string or a temporary that lasts until the end of the
    // decodeJpeg call.
    return { reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size() };
}

// A 320x240 working image inside a larger buffer whose rows after the image
// hold a guard pattern, so a write past the image shows.
class GuardedImage {
public:
    // The buffer has 256 rows of 320 three-byte pixels, every byte set to 0xEE; only the first 240
    // rows are handed to the decoder, and the 16 rows after them are the guard.
    GuardedImage()
        : buffer_(240 + 16, 320, CV_8UC3, cv::Scalar::all(0xEE))
    {
        cvInitImageHeader(&header_, cvSize(320, 240), IPL_DEPTH_8U, 3);
        // Using the Mat's own step as widthStep keeps the header's rows aligned with buffer_, so
        // the decoder writes straight into buffer_ and guardIntact sees anything past row 239.
        cvSetData(&header_, buffer_.data, static_cast<int>(buffer_.step));
    }
    IplImage& image() { return header_; }
    // rowRange shares the buffer's data, so this view shows exactly what the decoder wrote,
    // without the guard rows.
    cv::Mat picture() const { return buffer_.rowRange(0, 240); }
    bool guardIntact() const
    {
        // reshape(1) turns the 16 guard rows into single bytes (16 x 960), so one changed byte in
        // any channel counts.
        const cv::Mat guard = buffer_.rowRange(240, buffer_.rows).reshape(1);
        // The comparison gives 255 wherever a byte differs from the guard value; a count of zero
        // means no byte past the image was written.
        return cv::countNonZero(guard != 0xEE) == 0;
    }

private:
    cv::Mat buffer_;
    IplImage header_;
};

// A JPEG whose components are stored as R, G, B (no YCbCr conversion), at
// quality 100: the one form in which pure red survives to the exact value.
std::string rgbCodedJpeg(const cv::Mat& bgr)
{
    cv::Mat rgb;
    // libjpeg is fed R, G, B rows here, so the BGR Mat is reordered first.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    jpeg_compress_struct info;
    jpeg_error_mgr errors;
    // With the standard error manager, a fatal libjpeg error ends the process instead of
    // returning.
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* output = nullptr;
    unsigned long size = 0;
    // jpeg_mem_dest allocates and grows `output` with malloc; after jpeg_finish_compress, output
    // and size hold the whole file, which is why it is released with std::free below.
    jpeg_mem_dest(&info, &output, &size);
    info.image_width = static_cast<JDIMENSION>(rgb.cols);
    info.image_height = static_cast<JDIMENSION>(rgb.rows);
    info.input_components = 3;
    info.in_color_space = JCS_RGB;
    // jpeg_set_defaults reads in_color_space, so that field must be set before it;
    // jpeg_set_colorspace then replaces the default YCbCr output with plain RGB components.
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, JCS_RGB);
    jpeg_set_quality(&info, 100, TRUE);
    jpeg_start_compress(&info, TRUE);
    // next_scanline grows by one for each row written, so the loop hands over one row per call
    // until all rows are in.
    while (info.next_scanline < info.image_height) {
        JSAMPROW row = rgb.ptr(static_cast<int>(info.next_scanline));
        jpeg_write_scanlines(&info, &row, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    // The bytes are copied into the string before the malloc'd buffer is freed.
    std::string bytes(reinterpret_cast<const char*>(output), size);
    std::free(output);
    return bytes;
}

TEST(JpegDecoder, PureRedBecomesBgrWithRedInTheThirdByte)
{
    const cv::Mat red(240, 320, CV_8UC3, cv::Scalar(0, 0, 255));
    struct Case {
        const char* what;
        std::string jpeg;
        int lowestRed; // YCbCr at 8 bits cannot hold pure red exactly: 254
    };
    // The RGB-coded frame must come back with red at exactly 255, while the pre-buffer frame only
    // has to reach 253.
    const Case kCases[] = {
        { "RGB-coded", rgbCodedJpeg(red), 255 },
        { "pre-buffer frame (YCbCr 4:2:0, quality 75)", bytesOf(*jpegOf(red)), 253 },
    };
    for (const Case& c : kCases) {
        GuardedImage working;
        ASSERT_TRUE(decodeJpeg(spanOf(c.jpeg), working.image())) << c.what;
        // The three samples are the top-left corner, the centre and the bottom-right corner (the
        // last pixel of 320x240).
        for (const auto& [x, y] : { std::pair { 0, 0 }, std::pair { 160, 120 }, std::pair { 319, 239 } }) {
            // The offset uses widthStep rather than 320 * 3, so any row padding is respected; the
            // bytes are in B, G, R order, so pixel[2] is red.
            const auto* pixel = reinterpret_cast<const unsigned char*>(working.image().imageData)
                + y * working.image().widthStep + x * 3;
            EXPECT_LE(pixel[0], 2) << c.what;
            EXPECT_LE(pixel[1], 2) << c.what;
            EXPECT_GE(pixel[2], c.lowestRed) << c.what;
        }
        EXPECT_TRUE(working.guardIntact());
    }
}

TEST(JpegDecoder, DecodesAMovingSceneCloseToTheOriginal)
{
    const cv::Mat original = sentrel::testing::movingScene(17);
    const auto frame = jpegOf(original);
    GuardedImage working;
    ASSERT_TRUE(decodeJpeg(spanOf(bytesOf(*frame)), working.image()));
    // cv::PSNR needs both images to be the same size, so picture() passes only the 240 image rows,
    // without the guard.
    EXPECT_GT(cv::PSNR(working.picture(), original), 30.0);
}

TEST(JpegDecoder, DamagedInputIsRefusedWithoutEndingTheProcess)
{
    const std::string good = bytesOf(*jpegOf(sentrel::testing::movingScene(3)));
    std::string corruptedHeader = good;
    corruptedHeader[2] = 0x00; // the first marker after SOI is no marker any more
    std::string badDimensions = good;
    // In a baseline SOF0 segment, FF C0 is followed by 2 length bytes, 1 precision byte, then the
    // big-endian height (i+5, i+6) and width (i+7, i+8). The bound keeps i+8 inside the string; if
    // no FF C0 pair is found, the copy stays equal to `good`.
    for (std::size_t i = 0; i + 8 < badDimensions.size(); ++i)
        if (static_cast<unsigned char>(badDimensions[i]) == 0xFF
            && static_cast<unsigned char>(badDimensions[i + 1]) == 0xC0) {
            badDimensions[i + 5] = 0; // height 0
            badDimensions[i + 6] = 0;
            break;
        }
    // The signature and header chunk of a 320x240 RGB PNG file.
    const std::string png("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x01\x40\0\0\0\xf0\x08\x02\0\0\0\x0c\x4a\x07\x55", 33);

    struct Case {
        const char* what;
        std::string bytes;
    };
    const Case kCases[] = {
        { "empty", "" },
        { "one byte", "\xFF" },
        { "garbage", std::string(5000, '\x5A') },
        { "start of image only", good.substr(0, 2) },
        { "header only", good.substr(0, 600) },
        { "cut in the middle", good.substr(0, good.size() / 2) },
        { "missing end marker", good.substr(0, good.size() - 2) },
        { "corrupted marker", corruptedHeader },
        { "height zero", badDimensions },
        { "a PNG file", png },
    };
    // Each case gets a fresh working image, so a stray write in one case cannot hide behind
    // another.
    for (const Case& c : kCases) {
        GuardedImage working;
        EXPECT_FALSE(decodeJpeg(spanOf(c.bytes), working.image())) << c.what;
        EXPECT_TRUE(working.guardIntact()) << c.what;
    }
    GuardedImage working;
    // Reaching this line at all shows that none of the damaged inputs ended the process.
    EXPECT_TRUE(decodeJpeg(spanOf(good), working.image())) << "the decoder is still usable";
}

TEST(JpegDecoder, OtherSizesAreScaledIntoTheWorkingImage)
{
    struct Case {
        int width;
        int height;
    };
    // The sizes cover larger, smaller, tiny and odd dimensions that do not divide evenly into
    // 320x240.
    const Case kCases[] = { { 640, 480 }, { 1280, 720 }, { 160, 120 }, { 8, 8 }, { 321, 241 } };
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height);
        // Left half blue, right half red.
        cv::Mat picture(c.height, c.width, CV_8UC3, cv::Scalar(255, 0, 0));
        // For an odd width such as 321, the red part starts at column 160 and is one column wider
        // than the blue part.
        picture.colRange(c.width / 2, c.width).setTo(cv::Scalar(0, 0, 255));
        const auto frame = jpegOf(picture);
        ASSERT_TRUE(frame);
        GuardedImage working;
        ASSERT_TRUE(decodeJpeg(spanOf(bytesOf(*frame)), working.image()));
        EXPECT_TRUE(working.guardIntact());
        // Columns 40 and 280 lie an eighth of the width from each edge, far from the colour
        // boundary at 160, so blurring from scaling or compression does not reach them; Vec3b
        // index 0 is blue and index 2 is red.
        const cv::Vec3b left = working.picture().at<cv::Vec3b>(120, 40);
        const cv::Vec3b right = working.picture().at<cv::Vec3b>(120, 280);
        EXPECT_GT(left[0], 200);
        EXPECT_LT(left[2], 60);
        EXPECT_GT(right[2], 200);
        EXPECT_LT(right[0], 60);
    }
}

TEST(JpegDecoder, GreyJpegBecomesGreyBgr)
{
    const cv::Mat grey(240, 320, CV_8UC1, cv::Scalar(90));
    const auto frame = jpegOf(grey);
    ASSERT_TRUE(frame);
    GuardedImage working;
    ASSERT_TRUE(decodeJpeg(spanOf(bytesOf(*frame)), working.image()));
    const cv::Vec3b pixel = working.picture().at<cv::Vec3b>(100, 100);
    // A one-channel frame must be spread to all three channels, each within 2 of the original 90.
    for (int channel = 0; channel < 3; ++channel)
        EXPECT_NEAR(pixel[channel], 90, 2);
}

TEST(JpegDecoder, RefusesAWorkingImageThatIsNotBgr)
{
    const std::string good = bytesOf(*jpegOf(sentrel::testing::movingScene(3)));
    // This image has the right size but only one channel, so the test checks that the decoder
    // refuses it on the channel count alone.
    capture::OwnedImage grey = capture::createImage(320, 240, IPL_DEPTH_8U, 1);
    EXPECT_FALSE(decodeJpeg(spanOf(good), *grey));
}

} // namespace
