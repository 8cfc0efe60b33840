#include "capture/PrivacyMask.h"

#include "capture/FrameCompressor.h"
#include "capture/JpegDecoder.h"
#include "platform/Log.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <vector>

#include <opencv2/imgproc.hpp>

namespace capture {
namespace {

// A mask is a photo of the scene: anything far larger is no mask of ours.
constexpr std::uintmax_t kMaxMaskBytes = 32 << 20;

} // namespace

OwnedImage loadPrivacyMask(const std::string& path, int width, int height)
{
    std::ifstream file(path, std::ios::binary);
    if (!file)
        return nullptr;
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    std::vector<std::uint8_t> bytes(!ec && size <= kMaxMaskBytes ? static_cast<std::size_t>(size) : 0);
    file.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(file.gcount()));

    cv::Mat picture = decodeJpeg(bytes);
    if (picture.empty()) {
        platform::logf(platform::LogLevel::Warning, "capture", "%s cannot be decoded; no privacy mask", path.c_str());
        return nullptr;
    }
    if (picture.cols != width || picture.rows != height) {
        // A mask drawn at another size still covers the same part of the scene.
        cv::Mat scaled;
        cv::resize(picture, scaled, cv::Size(width, height), 0, 0, cv::INTER_NEAREST);
        picture = scaled;
    }
    IplImage header = cvIplImage(picture);
    return OwnedImage(cvCloneImage(&header));
}

void blackOutMasked(const IplImage* mask, IplImage* frame)
{
    if (mask->nChannels != 3 || frame->nChannels != 3 || mask->depth != IPL_DEPTH_8U || frame->depth != IPL_DEPTH_8U)
        return;
    const int width = std::min(mask->width, frame->width);
    const int height = std::min(mask->height, frame->height);
    for (int y = 0; y < height; ++y) {
        const auto* m
            = reinterpret_cast<const unsigned char*>(mask->imageData + static_cast<long>(y) * mask->widthStep);
        auto* f = reinterpret_cast<unsigned char*>(frame->imageData + static_cast<long>(y) * frame->widthStep);
        for (int x = 0; x < width; ++x, m += 3, f += 3) {
            if (m[0] < 15 && m[1] < 15 && m[2] < 15)
                f[0] = f[1] = f[2] = 0;
        }
    }
}

void applyPrivacyMask(FrameStore& store, IplImage* workingFrame, FrameCompressor& compressor)
{
    if (!store.privacyMask)
        return;
    delete store.unmaskedFrame;
    store.unmaskedFrame = compressor.compress(workingFrame).release();
    // Masked even when the unmasked copy could not be made: what the mask
    // hides must never reach the stream or the pre-buffer.
    blackOutMasked(store.privacyMask, workingFrame);
}

} // namespace capture
