#include "capture/CameraSource.h"

#include "capture/GstCameraSource.h"
#include "capture/LibavCameraSource.h"
#include "platform/Log.h"

namespace capture {

std::unique_ptr<CameraSource> CameraSource::open(const CameraDevice& device, OpenFailure failure)
{
    // A webcam and a written pipeline need GStreamer's elements; a file or
    // a stream is read by libav alone, with no pipeline threads.
    const bool pipeline = device.kind == CameraDevice::Kind::V4l2 || device.location.find('!') != std::string::npos;
    auto opened = pipeline ? GstCameraSource::open(device) : LibavCameraSource::open(device.location);
    if (!opened.ok()) {
        if (failure == OpenFailure::Report)
            platform::logf(platform::LogLevel::Warning, "capture", "cannot open camera %s: %s", device.location.c_str(),
                opened.error().c_str());
        return nullptr;
    }
    return std::move(opened.value());
}

} // namespace capture
