#pragma once
// An open camera that gives BGR pictures: a V4L2 device or a gst-launch
// pipeline through GStreamer, a file or URL through libavformat. Used by one
// thread at a time (a camera reader's), which also destroys it.

#include "capture/CameraDevices.h"

#include <cstdint>
#include <memory>

#include <opencv2/core/mat.hpp>

namespace capture {

class CameraSource {
public:
    // Whether a failure to open is logged: reopening a lost camera every
    // few seconds stays quiet.
    enum class OpenFailure { Report, Quiet };

    enum class Grab {
        Frame, // a frame is held for retrieve()
        Waiting, // none came within the time given; the source goes on
        Ended, // end of stream or an error: the source gives no more
    };

    // Opens the device; empty when it cannot be opened. Blocks until the
    // first picture can come, at most kOpenTimeoutMs (a URL that does not
    // answer).
    static std::unique_ptr<CameraSource> open(const CameraDevice& device, OpenFailure failure = OpenFailure::Report);
    static constexpr std::uint32_t kOpenTimeoutMs = 15000;

    virtual ~CameraSource() = default;
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // Waits up to `timeoutMs` for the next frame and holds it without
    // converting it. A failure of the source is logged once and ends it.
    virtual Grab grab(std::uint32_t timeoutMs) = 0;

    // Converts the frame last grabbed into `frame` (8-bit BGR, owned by
    // `frame`, its buffer reused when the size fits); false when there is
    // none.
    virtual bool retrieve(cv::Mat& frame) = 0;

    // Whether the source has a known length (a video file): its frames are
    // read at the capture loop's pace, not as fast as it gives them.
    virtual bool paced() const noexcept = 0;

protected:
    CameraSource() = default;
};

} // namespace capture
