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

    // Takes the next frame from the source without decoding it; false when
    // the source has no more frames (unplugged camera, end of file). May
    // block until the source has one.
    bool grab();

    // Decodes the frame last grabbed into `frame` (fresh pixels, owned by
    // `frame`); false when that fails or the picture is not 8 bits deep.
    // The frame may be empty and may have any channel count.
    bool retrieve(cv::Mat& frame);

    // Whether the source has a known length (a video file): its frames are
    // read at the capture loop's pace, not as fast as it gives them.
    bool paced() const noexcept { return paced_; }

private:
    CameraSource() = default;

    cv::VideoCapture capture_;
    cv::Mat frame_;
    bool paced_ = false;
};

} // namespace capture
