#pragma once
// An open camera: a GStreamer pipeline ending in an appsink that gives BGR
// pictures, built for a V4L2 device, a file or URL, or taken from the
// configuration as a gst-launch pipeline. Used by one thread at a time (a
// camera reader's), which also destroys it.

#include "capture/CameraDevices.h"
#include "platform/Result.h"

#include <cstdint>
#include <memory>
#include <string>

#include <opencv2/core/mat.hpp>

namespace capture {

// The gst-launch text CameraSource::open runs for `device`: its pictures
// end, as BGR, in an appsink (the pipeline's own when it ends in one).
std::string cameraPipeline(const CameraDevice& device);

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

    // Starts the device's pipeline; empty when it cannot be built or
    // started. Blocks until the pipeline runs, at most kOpenTimeoutMs (a
    // URL that does not answer).
    static std::unique_ptr<CameraSource> open(const CameraDevice& device, OpenFailure failure = OpenFailure::Report);
    static constexpr std::uint32_t kOpenTimeoutMs = 15000;

    ~CameraSource();
    CameraSource(const CameraSource&) = delete;
    CameraSource& operator=(const CameraSource&) = delete;

    // Waits up to `timeoutMs` for the next frame and holds it without
    // copying it. An error on the pipeline is logged once and ends it.
    Grab grab(std::uint32_t timeoutMs);

    // Copies the frame last grabbed into `frame` (8-bit BGR, owned by
    // `frame`); false when there is none.
    bool retrieve(cv::Mat& frame);

    // Whether the source has a known length (a video file): its frames are
    // read at the capture loop's pace, not as fast as it gives them.
    bool paced() const noexcept { return paced_; }

private:
    struct Parts;
    explicit CameraSource(std::unique_ptr<Parts> parts);

    // Builds and starts the device's pipeline.
    static platform::Result<std::unique_ptr<Parts>> start(const CameraDevice& device);

    // Whether the bus holds an error or the end of stream; logs the error.
    bool ended();

    std::unique_ptr<Parts> parts_;
    bool paced_ = false;
    bool ended_ = false;
};

} // namespace capture
