#pragma once
// An open camera: OpenCV's capture of a V4L2 device or of a source OpenCV
// opens (file, URL, GStreamer pipeline). Used by one thread at a time (a
// camera reader's).

#include "capture/CameraDevices.h"

#include <memory>

#include <opencv2/core/mat.hpp>
#include <opencv2/videoio.hpp>

namespace capture {

class CameraSource {
public:
    // Whether a failure to open is told on stderr: reopening a lost camera
    // every few seconds stays quiet.
    enum class OpenFailure { Report, Quiet };

    // Opens the device; empty when it cannot be opened. May block (a
    // GStreamer pipeline or a URL that does not answer).
    static std::unique_ptr<CameraSource> open(const CameraDevice& device, OpenFailure failure = OpenFailure::Report);

    // Reads the next frame into `frame` (fresh pixels, owned by `frame`);
    // false when the source has no more frames (unplugged camera, end of
    // file) or gives pictures of another depth than 8 bits. The frame may
    // be empty and may have any channel count. May block.
    bool read(cv::Mat& frame);

private:
    CameraSource() = default;

    cv::VideoCapture capture_;
    cv::Mat frame_;
};

} // namespace capture
