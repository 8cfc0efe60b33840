#include "capture/PrivacyMask.h"

#include "capture/FrameCompressor.h"

#include <algorithm>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace capture {

OwnedImage loadPrivacyMask(const std::string& path, int width, int height)
{
    if (std::FILE* f = std::fopen(path.c_str(), "rb"))
        std::fclose(f);
    else
        return nullptr;

    cv::Mat picture = cv::imread(path, cv::IMREAD_COLOR);
    if (picture.empty()) {
        std::fprintf(stderr, "capture: %s cannot be decoded; no privacy mask\n", path.c_str());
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

void applyPrivacyMask(FrameStore& store, IplImage* workingFrame)
{
    if (!store.privacyMask)
        return;
    delete store.unmaskedFrame;
    store.unmaskedFrame = compressFrame(workingFrame).release();
    // Masked even when the unmasked copy could not be made: what the mask
    // hides must never reach the stream or the pre-buffer.
    blackOutMasked(store.privacyMask, workingFrame);
}

} // namespace capture
