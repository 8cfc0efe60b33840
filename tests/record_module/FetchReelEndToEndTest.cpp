// A clip ordered over HTTP from a running capture, end to end: curl asks
// the HTTP server for axis-cgi/fetchReel.cgi with the camera credentials;
// the real module answers, records the last seconds of the pre-buffer and
// uploads an MP4 to the test's HTTPS upload service.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/record_module/ClipOrdering.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(FetchReelEndToEnd, CurlOrdersAClipThatArrivesAsMp4)
{
    sentrel::testing::WorkingDirectoryGuard cwd;
    sentrel::testing::ScratchFolder folder;
    fs::current_path(folder.path());
    fs::copy_file(FETCH_REEL_MODULE, "fetchReel.cgi.so");
    sentrel::testing::UploadServer upload(folder / "upload");
    ASSERT_NE(upload.port(), 0);

    platform::Mutex frameLock;
    capture::CameraCapture camera(frameLock, "no-privacy.jpg");
    camera.setExtraSources(capture::parseCameraSources(
        "videotestsrc is-live=true pattern=ball ! video/x-raw,width=320,height=240,framerate=10/1 "
        "! videoconvert ! appsink"));
    std::vector<std::string> names;
    std::optional<sentrel::testing::CaptureRun> captureRun;
    captureRun.emplace(camera, camera.countDevices(names) - 1);

    sentrel::testing::ClipServer server(frameLock, upload.url(), "E2E");

    std::this_thread::sleep_for(4s); // some live seconds in the pre-buffer
    const std::int64_t orderedAt = std::time(nullptr);
    EXPECT_EQ(server.order("length=3&preOffset=3&token=t0k"), "SUCCESS");

    std::vector<sentrel::testing::RecordedRequest> requests;
    for (int i = 0; i < 600 && requests.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        requests = upload.requests();
    }
    captureRun.reset();
    server.stop();

    ASSERT_EQ(requests.size(), 1u);
    // The module notes the outcome in the store the server handed it, once
    // the service has answered (the module outlives the server's run()).
    const auto lastUpload = [&] {
        std::lock_guard lock(frameLock);
        return FrameStore::instance()->lastUpload;
    };
    EXPECT_TRUE(sentrel::testing::waitUntil([&] { return lastUpload().unixTime != 0; }, 20s));
    const FrameStore::UploadOutcome outcome = lastUpload();
    EXPECT_TRUE(outcome.succeeded) << outcome.detail;
    EXPECT_STREQ(outcome.detail, "");
    EXPECT_GE(outcome.unixTime, orderedAt);
    EXPECT_LE(outcome.unixTime, static_cast<std::int64_t>(std::time(nullptr)));
    std::string token;
    for (const auto& part : requests[0].formParts())
        if (part.name == "token")
            token = part.content;
    EXPECT_EQ(token, "t0k");
    const auto clip = sentrel::testing::uploadedClip(requests[0]);
    ASSERT_TRUE(clip);
    sentrel::testing::writeFile("received.mp4", *clip);
    const auto probe = sentrel::testing::probeVideo("received.mp4");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    // Three whole seconds and the current one at about 10 a second.
    EXPECT_GE(probe->frames, sentrel::testing::fewestCapturedFrames(3));
    EXPECT_LE(probe->frames, 45);
    for (const auto& entry : fs::directory_iterator("."))
        EXPECT_EQ(entry.path().filename().string().rfind("prebuffer_", 0), std::string::npos)
            << "the clip file is deleted after the upload";
}

// The pre-buffer of the process's frame store filled with `seconds` of
// frames at 10 a second, the newest stamped now; emptied again at the end.
class FilledPreBuffer {
public:
    FilledPreBuffer(platform::Mutex& frameLock, int seconds)
        : frameLock_(frameLock)
    {
        const std::uint32_t now = platform::getTickCount();
        std::lock_guard lock(frameLock_);
        for (int i = seconds * 10 - 1; i >= 0; --i)
            FrameStore::instance()->preBuffer.push_back(
                sentrel::testing::jpegOf(sentrel::testing::movingScene(i), now - static_cast<std::uint32_t>(i) * 100)
                    .release());
    }
    ~FilledPreBuffer()
    {
        std::lock_guard lock(frameLock_);
        for (JpegFrame* frame : FrameStore::instance()->preBuffer)
            delete frame;
        FrameStore::instance()->preBuffer.clear();
    }
    FilledPreBuffer(const FilledPreBuffer&) = delete;
    FilledPreBuffer& operator=(const FilledPreBuffer&) = delete;

private:
    platform::Mutex& frameLock_;
};

// The program sets the script stop event and stops the server: a clip request
// waiting for its future part, or uploading to a receiver that stalls, lets
// the server go within its grace, and leaves no clip file behind.
TEST(FetchReelEndToEnd, StopWhileAClipIsUnderWay)
{
    sentrel::testing::WorkingDirectoryGuard cwd;
    sentrel::testing::ScratchFolder folder;
    fs::current_path(folder.path());
    fs::copy_file(FETCH_REEL_MODULE, "fetchReel.cgi.so");
    platform::Mutex frameLock;
    const FilledPreBuffer preBuffer(frameLock, 20);

    struct Case {
        const char* what;
        const char* query;
        bool uploads; // else it waits for the future part
    };
    constexpr Case kCases[] = {
        { "waiting for the future part", "length=3&preOffset=-100&token=t", false },
        { "uploading", "length=5&preOffset=5&token=t", true },
    };
    constexpr auto kGrace = 1000ms;
    for (const Case& c : kCases) {
        sentrel::testing::StalledReceiver receiver;
        ASSERT_GT(receiver.port(), 0);
        http::HttpServer::Limits limits;
        limits.stopGraceMs = static_cast<int>(kGrace.count());
        auto server = std::make_unique<sentrel::testing::ClipServer>(frameLock, receiver.url(), "E2E", limits);

        ::testing::internal::CaptureStderr();
        EXPECT_EQ(server->order(c.query, 3), "SUCCESS") << c.what;
        if (c.uploads) {
            EXPECT_TRUE(receiver.waitForConnection(60s)) << c.what;
        }

        server->scriptStopEvent().set();
        auto stopped = std::async(std::launch::async, [&] { server.reset(); });
        EXPECT_EQ(stopped.wait_for(kGrace + 3s), std::future_status::ready) << c.what << ": the stop waited for it";
        receiver.release(); // without the stop's effect, the upload ends only now
        stopped.wait();
        const std::string log = ::testing::internal::GetCapturedStderr();

        for (const auto& entry : fs::directory_iterator("."))
            EXPECT_NE(entry.path().filename().string().rfind("prebuffer_", 0), 0u)
                << c.what << ": " << entry.path() << " left behind";
        if (c.uploads) {
            EXPECT_NE(log.find("fetchReel.cgi: shutting down: clip prebuffer_"), std::string::npos) << log;
        }
    }
}

} // namespace
