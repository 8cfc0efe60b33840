#pragma once
// Ownership of OpenCV C-interface images.

#include "platform/Owned.h"

#include <opencv2/core/core_c.h>

namespace capture {

inline void releaseIplImage(IplImage* image) noexcept
{
    cvReleaseImage(&image);
}

// An IplImage the holder owns and releases with cvReleaseImage.
using OwnedImage = platform::Owned<IplImage, releaseIplImage>;

inline OwnedImage createImage(int width, int height, int depth, int channels)
{
    return OwnedImage(cvCreateImage(cvSize(width, height), depth, channels));
}

} // namespace capture
