#pragma once
// An open camera: OpenCV's capture behind the C-interface image the capture
// loop works with. Used by the capture thread only.

#include "capture/CameraDevices.h"

#include <memory>
#include <optional>

#include <opencv2/core/core_c.h>
#include <opencv2/videoio.hpp>

namespace capture {

class CameraSource {
public:
    // Opens the device; empty when it cannot be opened.
    static std::unique_ptr<CameraSource> open(const CameraDevice& device);

    // The next frame, valid until the next call; null when the source has no
    // more frames (unplugged camera, end of file). The frame may be empty
    // (zero width or height) and may have any channel count.
    IplImage* queryFrame();

private:
    CameraSource() = default;

    cv::VideoCapture capture_;
    cv::Mat frame_;
    IplImage header_{};
};

} // namespace capture
