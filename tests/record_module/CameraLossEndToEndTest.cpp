// A camera source that goes away and comes back, end to end. The camera is
// a GStreamer pipeline reading raw frames from a shared-memory socket that
// the test's own sender process writes. While the sender is stopped, an RTSP viewer
// keeps getting pictures (black ones, not the frozen last picture) and a
// clip ordered then has frames for its whole length; once the sender is
// back, the pictures are live again within seconds.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "streaming/RtspThread.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/record_module/ClipOrdering.h"
#include "tests/support/LoopbackPort.h"
#include "tests/support/StreamSender.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <numeric>
#include <optional>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using sentrel::testing::waitUntil;

// Mean brightness of the current image (-1 while there is none).
double currentBrightness(platform::Mutex& frameLock)
{
    std::lock_guard lock(frameLock);
    const IplImage* image = FrameStore::instance()->currentImage;
    if (!image)
        return -1;
    long sum = 0;
    for (int y = 0; y < image->height; ++y) {
        const auto* row = reinterpret_cast<const unsigned char*>(image->imageData + y * image->widthStep);
        sum = std::accumulate(row, row + image->width * image->nChannels, sum);
    }
    return static_cast<double>(sum) / (image->height * image->width * image->nChannels);
}

std::vector<bool> liveness(const sentrel::testing::StateLog& states)
{
    std::vector<bool> out;
    for (const auto& entry : states.entries())
        out.push_back(entry.change.live);
    return out;
}

TEST(CameraLossEndToEnd, PicturesAndClipsGoOnWhileTheSourceIsGoneAndTurnLiveWhenItIsBack)
{
    sentrel::testing::WorkingDirectoryGuard cwd;
    sentrel::testing::ScratchFolder folder;
    fs::current_path(folder.path());
    fs::copy_file(FETCH_REEL_MODULE, "fetchReel.cgi.so");
    sentrel::testing::UploadServer upload(folder / "upload");
    ASSERT_NE(upload.port(), 0);

    sentrel::testing::StreamSender sender(folder / "camera.shm");
    ASSERT_TRUE(sender.start());

    platform::Mutex frameLock;
    capture::CameraCapture camera(frameLock, "no-privacy.jpg");
    camera.setExtraSources(capture::parseCameraSources(sentrel::testing::receiverPipeline(folder / "camera.shm")));
    sentrel::testing::StateLog states;
    camera.setCameraStateListener(states.listener());
    std::vector<std::string> names;
    std::optional<sentrel::testing::CaptureRun> captureRun;
    captureRun.emplace(camera, camera.countDevices(names) - 1);

    sentrel::testing::ClipServer server(frameLock, upload.url(), "LOSS");

    std::atomic<unsigned char> rtspStop { 0 };
    streaming::RtspParameterBlock rtsp;
    rtsp.rtspPort = std::to_string(sentrel::testing::unusedLoopbackPort());
    rtsp.stopFlag = &rtspStop;
    rtsp.frameLock = &frameLock;
    rtsp.cameraCredentials = [] { return streaming::CameraCredentials {}; };
    std::promise<int> rtspListening;
    rtsp.onListening = [&rtspListening](int p) { rtspListening.set_value(p); };
    auto rtspThread = std::async(
        std::launch::async, [&] { return streaming::rtspThread(&rtsp, [](std::string_view, std::string_view) {}); });
    auto rtspPort = rtspListening.get_future();
    ASSERT_EQ(rtspPort.wait_for(30s), std::future_status::ready);
    const std::string streamUrl = "rtsp://127.0.0.1:" + std::to_string(rtspPort.get()) + "/streamId=loss";

    // Live colour bars first.
    ASSERT_TRUE(waitUntil([&] { return currentBrightness(frameLock) > 60; }, 20s));
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(liveness(states), std::vector<bool> { true }) << "the camera stays live while its sender runs";

    sender.stop();
    ASSERT_TRUE(waitUntil([&] { return liveness(states).size() >= 2; }, 15s)) << "the loss is reported";
    EXPECT_TRUE(waitUntil([&] { return currentBrightness(frameLock) < 5; }, 5s))
        << "black frames, not the last picture";

    // A viewer that joins while the camera is gone gets pictures at the usual
    // rate, and they are the black ones.
    constexpr long kGreyFrame = 320 * 240;
    const std::string viewed = sentrel::testing::runCommand("timeout 60 ffmpeg -v error -rtsp_transport tcp -i '"
        + streamUrl + "' -frames:v 30 -f rawvideo -pix_fmt gray - 2>/dev/null")
                                   .output;
    ASSERT_GE(static_cast<long>(viewed.size()), 30 * kGreyFrame);
    const auto last = viewed.end() - kGreyFrame;
    EXPECT_LT(std::accumulate(last, viewed.end(), 0L, [](long s, char c) { return s + static_cast<unsigned char>(c); })
            / kGreyFrame,
        20);

    // A clip of three seconds all inside the loss.
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(server.order("length=3&preOffset=3&token=loss"), "SUCCESS");
    std::vector<sentrel::testing::RecordedRequest> requests;
    ASSERT_TRUE(waitUntil([&] { return !(requests = upload.requests()).empty(); }, 60s));

    // The sender comes back: live pictures again within a few seconds (reopen
    // every 2 s, the first frames), and one return is reported.
    ASSERT_TRUE(sender.start());
    EXPECT_TRUE(waitUntil([&] { return currentBrightness(frameLock) > 60; }, 15s)) << "live again";
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(liveness(states), (std::vector<bool> { true, false, true }));
    if (const auto changes = states.entries(); changes.size() == 3) {
        EXPECT_GE(changes[2].change.goneMs, 3000u);
        EXPECT_EQ(changes[2].change.name, changes[0].change.name);
    }

    rtspStop = 0x61;
    EXPECT_EQ(rtspThread.wait_for(30s), std::future_status::ready);
    captureRun.reset();
    server.stop();

    ASSERT_EQ(requests.size(), 1u);
    const auto clip = sentrel::testing::uploadedClip(requests[0]);
    ASSERT_TRUE(clip);
    sentrel::testing::writeFile("received.mp4", *clip);
    const auto probe = sentrel::testing::probeVideo("received.mp4");
    ASSERT_TRUE(probe);
    // Three whole seconds and the current one at ten a second.
    EXPECT_GE(probe->frames, sentrel::testing::fewestCapturedFrames(3));
    EXPECT_LE(probe->frames, 45);
}

} // namespace
