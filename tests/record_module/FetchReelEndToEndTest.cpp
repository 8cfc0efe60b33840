// A clip ordered over HTTP from a running capture, end to end: curl asks
// the HTTP server for axis-cgi/fetchReel.cgi with the camera credentials;
// the real module answers, records the last seconds of the pre-buffer and
// uploads an MP4 to the test's HTTPS upload service.

#include "capture/CameraCapture.h"
#include "http/HttpServer.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/record_module/RecordTestSupport.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Owner : public http::HttpServerOwner {
public:
    explicit Owner(std::string link) : link_(std::move(link)) {}
    std::string cameraSerial() override { return "E2E"; }
    std::string uploadLink() override { return link_; }
    http::CameraCredentials cameraCredentials() override { return {"camuser", "123456"}; }

private:
    std::string link_;
};

std::string run(const std::string& command)
{
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;)
            out.append(buffer, n);
        ::pclose(pipe);
    }
    return out;
}

TEST(FetchReelEndToEnd, CurlOrdersAClipThatArrivesAsMp4)
{
    platform::testing::WorkingDirectoryGuard cwd;
    platform::testing::ScratchFolder folder;
    fs::current_path(folder.path());
    fs::copy_file(FETCH_REEL_MODULE, "fetchReel.cgi.so");
    testsupport::UploadServer upload(folder / "upload");
    ASSERT_NE(upload.port(), 0);

    platform::Mutex frameLock;
    platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    capture::CameraCapture camera(frameLock, "no-privacy.jpg");
    camera.setExtraSources(capture::parseCameraSources(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=10/1 "
        "! videoconvert ! appsink"));
    std::vector<std::string> names;
    const int cameras = camera.countDevices(names);
    platform::Event captureEnd(platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    camera.setCaptureEndEvent(&captureEnd);
    std::thread captureThread([&] { camera.captureLoop(cameras - 1); });

    Owner owner(upload.url());
    http::HttpServer server("public_html", owner, frameLock, stopEvent);
    server.registerAlias("axis-cgi", "public_html/axis-cgi");
    std::promise<int> port;
    std::thread serverThread([&] { server.run(0, [&](int p) { port.set_value(p); }); });
    const int httpPort = port.get_future().get();

    std::this_thread::sleep_for(4s); // some live seconds in the pre-buffer
    const std::string answer = run("curl -s -m 30 -u camuser:123456 'http://127.0.0.1:" + std::to_string(httpPort)
                                   + "/axis-cgi/fetchReel.cgi?length=3&preOffset=3&token=t0k'");
    EXPECT_EQ(answer, "SUCCESS");

    std::vector<testsupport::RecordedRequest> requests;
    for (int i = 0; i < 600 && requests.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        requests = upload.requests();
    }
    camera.stop();
    captureThread.join();
    server.stop();
    serverThread.join();

    ASSERT_EQ(requests.size(), 1u);
    std::optional<std::string> clip;
    std::string token;
    for (const auto& part : requests[0].formParts()) {
        if (part.fileName)
            clip = part.content;
        if (part.name == "token")
            token = part.content;
    }
    EXPECT_EQ(token, "t0k");
    ASSERT_TRUE(clip);
    platform::testing::writeFile("received.mp4", *clip);
    const auto probe = testsupport::probeVideo("received.mp4");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    // Three whole seconds and the current one at about 10 a second.
    EXPECT_GE(probe->frames, 25);
    EXPECT_LE(probe->frames, 45);
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().rfind("prebuffer_", 0), std::string::npos)
            << "the clip file is deleted after the upload";
}

} // namespace
