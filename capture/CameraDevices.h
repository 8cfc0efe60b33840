#pragma once
// The cameras the program can offer: the V4L2 video-capture devices, then
// any further sources OpenCV can open (a video file, a stream URL, a
// GStreamer pipeline) named in the configuration. Index k of the list is
// "Camera #k+1".

#include <string>
#include <vector>

namespace capture {

struct CameraDevice {
    enum class Kind { V4l2, OpenCvSource };
    Kind kind = Kind::V4l2;
    std::string location; // device node, or the source text as OpenCV takes it
    std::string name;     // card name, or the source text
};

// Capture adapters of a certain remote-desktop product pretend to be
// webcams and are never offered.
inline constexpr std::string_view kSkippedCameraName = "Google Camera Adapter";

// The V4L2 devices under `deviceFolder` whose node reports the
// video-capture capability, in node-number order, skipping the adapters
// above. Metadata nodes of a webcam do not count.
std::vector<CameraDevice> listV4l2Cameras(const std::string& deviceFolder = "/dev");

// Splits the configuration's source list at ";" (empty entries skipped).
std::vector<CameraDevice> parseCameraSources(std::string_view sources);

} // namespace capture
