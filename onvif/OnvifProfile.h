#pragma once
// The one media profile: the live stream's picture and default encoding
// (320x240, 10 fps, 150 kbit/s, key frame at most every 100 pictures), and
// the addresses the service hands out.

#include <string>

namespace onvif {

inline constexpr int kVideoWidth = 320;
inline constexpr int kVideoHeight = 240;
inline constexpr int kFrameRate = 10;
inline constexpr int kBitrateKbps = 150;
inline constexpr int kGovLength = 100;

inline constexpr const char* kProfileToken = "Profile_1";
inline constexpr const char* kVideoSourceToken = "VideoSource_1";
inline constexpr const char* kSourceConfigurationToken = "VideoSourceConfig_1";
inline constexpr const char* kEncoderConfigurationToken = "VideoEncoderConfig_1";

inline constexpr const char* kDevicePath = "/onvif/device_service";
inline constexpr const char* kMediaPath = "/onvif/media_service";

// The RTSP server's default stream, on the address the client reached.
inline std::string streamUri(const std::string& host, int rtspPort)
{
    return "rtsp://" + host + ":" + std::to_string(rtspPort) + "/";
}

// The HTTP server's snapshot module.
inline std::string snapshotUri(const std::string& host, int httpPort)
{
    return "http://" + host + ":" + std::to_string(httpPort) + "/axis-cgi/jpg/image.cgi";
}

} // namespace onvif
