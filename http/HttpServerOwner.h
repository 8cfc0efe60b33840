#pragma once
// What the HTTP server needs from the rest of the program, read afresh for
// every request. Called from connection threads concurrently.

#include <string>

namespace http {

struct CameraCredentials {
    std::string user;
    std::string password;
};

class HttpServerOwner {
public:
    virtual ~HttpServerOwner() = default;
    // The camera serial handed to CGI modules.
    virtual std::string cameraSerial() = 0;
    // Where CGI modules upload what they record.
    virtual std::string uploadLink() = 0;
    // CAMERA_USERNAME and CAMERA_PASSWORD of the user configuration (empty
    // when missing) that script requests must present.
    virtual CameraCredentials cameraCredentials() = 0;
};

} // namespace http
