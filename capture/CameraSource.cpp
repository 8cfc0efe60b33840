#include "capture/CameraSource.h"

#include <cstdio>

namespace capture {

std::unique_ptr<CameraSource> CameraSource::open(const CameraDevice& device, OpenFailure failure)
{
    std::unique_ptr<CameraSource> source(new CameraSource);
    bool opened = false;
    try {
        if (device.kind == CameraDevice::Kind::V4l2)
            opened = source->capture_.open(device.location, cv::CAP_V4L2);
        else if (device.location.find('!') != std::string::npos)
            opened = source->capture_.open(device.location, cv::CAP_GSTREAMER); // a pipeline
        else
            opened = source->capture_.open(device.location, cv::CAP_ANY);
    } catch (const cv::Exception& e) {
        if (failure == OpenFailure::Report)
            std::fprintf(stderr, "capture: %s: %s\n", device.location.c_str(), e.what());
        opened = false;
    }
    if (!opened) {
        if (failure == OpenFailure::Report)
            std::fprintf(stderr, "capture: cannot open camera %s\n", device.location.c_str());
        return nullptr;
    }
    return source;
}

bool CameraSource::read(cv::Mat& frame)
{
    try {
        if (!capture_.read(frame_))
            return false;
    } catch (const cv::Exception& e) {
        std::fprintf(stderr, "capture: frame read failed: %s\n", e.what());
        return false;
    }
    if (!frame_.empty() && frame_.depth() != CV_8U) // the loop only handles 8-bit pictures
        return false;
    // A backend may hand out its own buffer, reused by the next read: the
    // caller gets pixels of its own.
    frame_.copyTo(frame);
    return true;
}

} // namespace capture
