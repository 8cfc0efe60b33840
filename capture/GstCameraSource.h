#pragma once
// A camera read through a GStreamer pipeline ending in an appsink of BGR
// pictures: a V4L2 device, or a pipeline written in the configuration.

#include "capture/CameraSource.h"
#include "platform/Result.h"

#include <memory>
#include <string>

namespace capture {

// The gst-launch text GstCameraSource::open runs for `device`: its pictures
// end, as BGR, in an appsink (the pipeline's own when it ends in one).
std::string cameraPipeline(const CameraDevice& device);

class GstCameraSource final : public CameraSource {
public:
    // Starts the device's pipeline and waits until it runs.
    static platform::Result<std::unique_ptr<CameraSource>> open(const CameraDevice& device);

    ~GstCameraSource() override;

    Grab grab(std::uint32_t timeoutMs) override;
    bool retrieve(cv::Mat& frame) override;
    bool paced() const noexcept override;

private:
    struct Parts;
    explicit GstCameraSource(std::unique_ptr<Parts> parts);

    static platform::Result<std::unique_ptr<Parts>> start(const CameraDevice& device);

    // Whether the bus holds an error or the end of stream; logs the error.
    bool ended();

    std::unique_ptr<Parts> parts_;
    bool ended_ = false;
};

} // namespace capture
