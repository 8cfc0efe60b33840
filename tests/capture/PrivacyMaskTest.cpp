// The privacy mask file: what is no complete JPEG is no mask.

#include "capture/PrivacyMask.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace {

// Encodes the picture with OpenCV into the format the extension names and returns the bytes as a
// string; if encoding fails the test is marked failed, and whatever the vector holds is still
// returned.
std::string encoded(const char* extension, const cv::Mat& picture)
{
    std::vector<unsigned char> bytes;
    EXPECT_TRUE(cv::imencode(extension, picture, bytes));
    return std::string(bytes.begin(), bytes.end());
}

TEST(PrivacyMaskFile, OnlyACompleteJpegIsAMask)
{
    // The left half is black and the right half white, at the 320x240 size the mask is loaded at,
    // so the pixels sampled at columns 40 and 280 fall one in each half.
    cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(255, 255, 255));
    picture(cv::Rect(0, 0, 160, 240)).setTo(cv::Scalar(0, 0, 0));
    const std::string jpeg = encoded(".jpg", picture);
    struct Case {
        const char* what;
        std::string bytes;
        bool mask;
    };
    const Case cases[] = {
        { "a JPEG", jpeg, true },
        { "a PNG named .jpg", encoded(".png", picture), false },
        { "an empty file", "", false },
        { "a truncated JPEG", jpeg.substr(0, jpeg.size() / 2), false },
        { "a JPEG header alone", jpeg.substr(0, 20), false },
    };
    sentrel::testing::ScratchFolder folder;
    const std::string path = (folder / "privacy.jpg").string();
    for (const auto& c : cases) {
        // Each case overwrites the same file. The ofstream is a temporary, so it is closed at the
        // end of this statement, before loadPrivacyMask reads the file.
        std::ofstream(path, std::ios::binary) << c.bytes;
        const capture::OwnedImage mask = capture::loadPrivacyMask(path, 320, 240);
        ASSERT_EQ(mask != nullptr, c.mask) << c.what;
        if (!mask)
            continue;
        EXPECT_EQ(mask->nChannels, 3);
        // cvGet2D takes the row first and then the column. In a BGR picture val[0] is blue and
        // val[2] is red.
        EXPECT_LT(cvGet2D(mask.get(), 120, 40).val[0], 15) << "black stays black";
        EXPECT_GT(cvGet2D(mask.get(), 120, 280).val[2], 240) << "white stays white";
    }
}

} // namespace
