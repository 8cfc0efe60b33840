#pragma once
// The cameras the program can offer: the V4L2 video-capture devices, then
// any further sources named in the configuration (a video file, a stream
// URL, a GStreamer pipeline). Index k of the list is "Camera #k+1".

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace capture {

struct CameraDevice {
    // Configured: an entry of CAMERA_SOURCES (a file, a URL or a
    // GStreamer pipeline).
    enum class Kind { V4l2, Configured };
    Kind kind = Kind::V4l2;
    std::string location; // device node, or the source text (see CameraSource::open)
    std::string name; // card name, or the source text
    // What finds the same camera again after its node number changed
    // (unplugged and plugged in again): see v4l2Identity. Empty for the
    // other sources, which are found by their text.
    std::string identity;
};

// Capture adapters of a certain remote-desktop product pretend to be
// webcams and are never offered.
inline constexpr std::string_view kSkippedCameraName = "Google Camera Adapter";

// The V4L2 devices under `deviceFolder` whose node reports the
// video-capture capability, in node-number order, skipping the adapters
// above. Metadata nodes of a webcam do not count.
std::vector<CameraDevice> listV4l2Cameras(const std::string& deviceFolder = "/dev");

// The stable identity of the V4L2 node `nodePath`: "by-id:" and the name
// of the link in `deviceFolder`/v4l/by-id that points to it when there is
// one, else "bus:" with the driver's bus information and the card name.
std::string v4l2Identity(
    const std::string& deviceFolder, const std::string& nodePath, std::string_view busInfo, std::string_view card);

// The camera of `cameras` that is `wanted`, found again: a V4L2 device by
// its identity (never by its node, whose number can change), another source
// by its text. Empty when it is not there.
std::optional<CameraDevice> findCamera(const std::vector<CameraDevice>& cameras, const CameraDevice& wanted);

// Splits the configuration's source list at ";" (empty entries skipped).
std::vector<CameraDevice> parseCameraSources(std::string_view sources);

} // namespace capture
