#pragma once
// Ordering a clip end to end: the HTTP server with the real clip module on a
// port of its own, curl as the client, and the clip file of the upload that
// arrives.

#include "http/HttpServer.h"
#include "platform/Event.h"
#include "tests/record_module/RecordTestSupport.h"
#include "tests/support/RunCommand.h"

#include <future>
#include <optional>
#include <string>
#include <thread>

namespace sentrel::testing {

inline constexpr const char* kCameraUser = "camuser";
inline constexpr const char* kCameraPassword = "123456";

// The server answering axis-cgi/fetchReel.cgi with "fetchReel.cgi.so" from
// the working folder, uploading to `uploadLink`.
class ClipServer : private http::HttpServerOwner {
public:
    ClipServer(
        platform::Mutex& frameLock, std::string uploadLink, std::string serial, http::HttpServer::Limits limits = {})
        : link_(std::move(uploadLink))
        , serial_(std::move(serial))
        , server_("public_html", *this, frameLock, stopEvent_, limits)
    {
        server_.registerAlias("axis-cgi", "public_html/axis-cgi");
        std::promise<int> port;
        thread_ = std::thread([this, &port] { server_.run(0, [&port](int p) { port.set_value(p); }); });
        port_ = port.get_future().get();
    }
    ~ClipServer() { stop(); }
    ClipServer(const ClipServer&) = delete;
    ClipServer& operator=(const ClipServer&) = delete;

    // The script stop event the program sets as it shuts down.
    platform::Event& scriptStopEvent() { return stopEvent_; }

    // Orders a clip with curl ("length=3&preOffset=3&token=t"); the answer.
    std::string order(const std::string& query, int seconds = 30) const
    {
        return runCommand("curl -s -m " + std::to_string(seconds) + " -u " + kCameraUser + ":" + kCameraPassword
            + " 'http://127.0.0.1:" + std::to_string(port_) + "/axis-cgi/fetchReel.cgi?" + query + "'")
            .output;
    }

    void stop()
    {
        if (!thread_.joinable())
            return;
        server_.stop();
        thread_.join();
    }

private:
    std::string cameraSerial() override { return serial_; }
    std::string uploadLink() override { return link_; }
    http::CameraCredentials cameraCredentials() override { return { kCameraUser, kCameraPassword }; }

    std::string link_;
    std::string serial_;
    platform::Event stopEvent_ { platform::ResetMode::Manual, platform::InitialState::NonSignalled };
    http::HttpServer server_;
    std::thread thread_;
    int port_ = 0;
};

// The clip file of an upload, if it has one.
inline std::optional<std::string> uploadedClip(const RecordedRequest& request)
{
    for (const auto& part : request.formParts())
        if (part.fileName)
            return part.content;
    return std::nullopt;
}

} // namespace sentrel::testing
