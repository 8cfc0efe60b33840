#pragma once
// What the ONVIF service tells clients about the camera, and the
// credentials it checks. Filled by the program; read by connection threads.

#include "platform/NetworkAdapters.h"

#include <functional>
#include <string>
#include <vector>

namespace onvif {

struct CameraCredentials {
    std::string user;
    std::string password;
};

struct OnvifSettings {
    int port = 8899; // 0: any free port (tests)
    std::string manufacturer = "Sentrel";
    std::string model = "RevUvorad";
    std::string firmwareVersion;
    std::string serialNumber;
    std::string hardwareId = "RevUvorad-webcam";
    int rtspPort = 2134;
    int httpPort = 62000;
    // WS-Discovery is on: the device answers Resolve and says Bye.
    bool discovery = false;
    // The stored camera credentials; both empty: no authentication. Called
    // per request, on connection threads.
    std::function<CameraCredentials()> credentials;
    // The machine's adapters for GetNetworkInterfaces; on connection threads.
    std::function<std::vector<platform::NetworkAdapter>()> adapters;
};

// The camera's ONVIF scopes, as GetScopes and WS-Discovery give them.
std::vector<std::string> deviceScopes(const OnvifSettings& settings);

} // namespace onvif
