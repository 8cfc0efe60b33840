#pragma once
// A video file or a stream URL (RTSP, HTTP, ...) demuxed and decoded with
// libavformat and libavcodec on the reading thread itself: no pipeline
// threads, one decoder thread, and a picture converted to BGR only when it
// is taken.

#include "capture/CameraSource.h"
#include "platform/Result.h"

#include <memory>
#include <string>

namespace capture {

class LibavCameraSource final : public CameraSource {
public:
    // Opens `location` (a path, a file: URI or a URL) and its decoder;
    // fails within kOpenTimeoutMs.
    static platform::Result<std::unique_ptr<CameraSource>> open(const std::string& location);

    ~LibavCameraSource() override;

    Grab grab(std::uint32_t timeoutMs) override;
    bool retrieve(cv::Mat& frame) override;
    bool paced() const noexcept override;

private:
    struct Parts;
    explicit LibavCameraSource(std::unique_ptr<Parts> parts);

    // Decodes until a picture is pending; Waiting when the deadline passes
    // first.
    Grab decodeNext();
    // Ends the source, logging why once.
    Grab end(const std::string& reason, bool error);

    std::unique_ptr<Parts> parts_;
};

} // namespace capture
