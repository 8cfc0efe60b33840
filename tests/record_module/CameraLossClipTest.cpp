// A clip ordered while the camera is gone, end to end: the capture reads a
// live stream that the test then ends; curl orders a clip reaching into the
// future through the HTTP server and the real module; the uploaded MP4 has
// frames for its whole length (black ones), not only up to the loss.

#include "capture/CameraCapture.h"
#include "http/HttpServer.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/record_module/RecordTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/StreamSender.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::eventually;

class Owner : public http::HttpServerOwner {
public:
    explicit Owner(std::string link) : link_(std::move(link)) {}
    std::string cameraSerial() override { return "LOSS"; }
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

TEST(CameraLossClip, AClipOrderedWhileTheCameraIsGoneHasFramesForItsWholeLength)
{
    platform::testing::WorkingDirectoryGuard cwd;
    platform::testing::ScratchFolder folder;
    fs::current_path(folder.path());
    fs::copy_file(FETCH_REEL_MODULE, "fetchReel.cgi.so");
    testsupport::UploadServer upload(folder / "upload");
    ASSERT_NE(upload.port(), 0);
    sentrel::testing::StreamSender sender(folder / "feed");
    ASSERT_TRUE(sender.start());

    platform::Mutex frameLock;
    platform::Event stopEvent(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    capture::CameraCapture camera(frameLock, "no-privacy.jpg");
    std::atomic<int> losses{0};
    camera.setCameraStateListener([&](const capture::CameraStateChange& change) { losses += change.live ? 0 : 1; });
    camera.setExtraSources(capture::parseCameraSources(sentrel::testing::receiverPipeline(folder / "feed")));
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

    // Opening the stream takes seconds in a loaded sanitizer build.
    const bool live = eventually([&] { return camera.cameraLive(); }, 30s);
    std::this_thread::sleep_for(2s);
    sender.stop();
    const bool lost = eventually([&] { return losses > 0; }, 20s);

    // One second before the order, three after it: all while the camera is gone.
    std::string answer;
    if (live && lost)
        answer = run("curl -s -m 30 -u camuser:123456 'http://127.0.0.1:" + std::to_string(httpPort)
                     + "/axis-cgi/fetchReel.cgi?length=4&preOffset=1&token=l0ss'");
    std::vector<testsupport::RecordedRequest> requests;
    if (answer == "SUCCESS")
        eventually(
            [&] {
                requests = upload.requests();
                return !requests.empty();
            },
            60s);
    camera.stop();
    captureThread.join();
    server.stop();
    serverThread.join();

    ASSERT_TRUE(live);
    ASSERT_TRUE(lost);
    EXPECT_FALSE(camera.cameraLive());
    EXPECT_EQ(answer, "SUCCESS");
    ASSERT_EQ(requests.size(), 1u);
    std::optional<std::string> clip;
    for (const auto& part : requests[0].formParts())
        if (part.fileName)
            clip = part.content;
    ASSERT_TRUE(clip);
    platform::testing::writeFile("received.mp4", *clip);
    const auto probe = testsupport::probeVideo("received.mp4");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    // Four whole seconds and the current one at 10 a second: black frames
    // kept the pre-buffer going while the camera was gone. A loaded
    // sanitizer build makes a few fewer.
    EXPECT_GE(probe->frames, 30);
    EXPECT_LE(probe->frames, 55);
}

} // namespace
