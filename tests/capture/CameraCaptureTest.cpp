// The capture object against real OpenCV sources: construction, the loop's
// rhythm, ending sources, the no-camera mode and camera selection.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>

namespace {

using namespace std::chrono_literals;
using capture::CameraCapture;
using capture::CameraDevice;

// A live test scene: a ball bouncing over a pattern, at 10 frames a second.
constexpr const char* kLiveScene =
    "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=10/1 "
    "! videoconvert ! appsink";

// Five frames, then the source ends.
constexpr const char* kShortScene =
    "videotestsrc num-buffers=5 ! video/x-raw,width=160,height=120,framerate=10/1 ! videoconvert ! appsink";

struct Snapshot {
    std::size_t records = 0;
    std::size_t newerThan = 0; // records stamped after the given tick
    bool hasCurrentImage = false;
    double currentImageSum = 0;
    int maxChangedPixels = 0;
};

Snapshot snapshot(platform::Mutex& frameLock, std::uint32_t since)
{
    std::lock_guard lock(frameLock);
    const FrameStore* store = FrameStore::instance();
    Snapshot s;
    s.records = store->preBuffer.size();
    for (const JpegFrame* frame : store->preBuffer) {
        if (static_cast<std::int32_t>(frame->timestamp - since) > 0)
            ++s.newerThan;
        s.maxChangedPixels = std::max(s.maxChangedPixels, frame->changedPixels);
    }
    if (store->currentImage) {
        s.hasCurrentImage = true;
        EXPECT_EQ(store->currentImage->width, 320);
        EXPECT_EQ(store->currentImage->height, 240);
        EXPECT_EQ(store->currentImage->nChannels, 3);
        s.currentImageSum = cvSum(store->currentImage).val[0];
    }
    return s;
}

class CaptureRun {
public:
    CaptureRun(CameraCapture& capture, int deviceIndex) : capture_(capture)
    {
        capture_.setCaptureEndEvent(&endEvent);
        thread_ = std::thread([this, deviceIndex] { capture_.captureLoop(deviceIndex); });
    }
    ~CaptureRun()
    {
        capture_.stop();
        thread_.join();
    }
    platform::Event endEvent{platform::ResetMode::Auto, platform::InitialState::NonSignalled};

private:
    CameraCapture& capture_;
    std::thread thread_;
};

TEST(CameraCapture, StartsWithTwelveHundredBlackFrames)
{
    platform::Mutex frameLock;
    const std::uint32_t before = platform::getTickCount();
    {
        CameraCapture capture(frameLock, "no-such-privacy.jpg");
        const std::uint32_t after = platform::getTickCount();
        std::lock_guard lock(frameLock);
        const FrameStore* store = FrameStore::instance();
        ASSERT_EQ(store->preBuffer.size(), capture::kPreBufferFrames);
        EXPECT_EQ(store->currentImage, nullptr);
        EXPECT_EQ(store->privacyMask, nullptr);
        EXPECT_EQ(store->unmaskedFrame, nullptr);
        for (const JpegFrame* frame : store->preBuffer) {
            EXPECT_LE(frame->timestamp - before, after - before);
            EXPECT_EQ(frame->changedPixels, 0);
        }
        const JpegFrame* last = store->preBuffer.back();
        ASSERT_NE(last->data, store->preBuffer.front()->data) << "each record owns its bytes";
        const cv::Mat black = cv::imdecode(cv::Mat(1, static_cast<int>(last->size), CV_8U, last->data), cv::IMREAD_COLOR);
        ASSERT_EQ(black.cols, 320);
        EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
    }
    std::lock_guard lock(frameLock);
    EXPECT_TRUE(FrameStore::instance()->preBuffer.empty()) << "destruction empties the store";
}

TEST(CameraCapture, WithoutCameraBlackFramesKeepComing)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    const std::uint32_t start = platform::getTickCount();
    {
        CaptureRun run(capture, capture::kNoCamera);
        std::this_thread::sleep_for(1500ms);
        const Snapshot s = snapshot(frameLock, start);
        EXPECT_EQ(s.records, capture::kPreBufferFrames);
        // About 15 at 10 a second; generous bounds for a loaded machine.
        EXPECT_GE(s.newerThan, 5u);
        EXPECT_LE(s.newerThan, 17u);
        EXPECT_TRUE(s.hasCurrentImage);
        EXPECT_EQ(s.currentImageSum, 0);
        EXPECT_EQ(capture.deviceIndex(), capture::kNoCamera);
    }
}

TEST(CameraCapture, CapturesALiveSourceAndEndsOnStop)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    capture.setExtraSources(capture::parseCameraSources(kLiveScene));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);
    ASSERT_GE(count, 1);
    ASSERT_EQ(names.back(), kLiveScene);

    auto run = std::make_unique<CaptureRun>(capture, count - 1);
    // The rhythm is counted from the scene's first picture: opening the
    // source takes seconds on a loaded machine (sanitizer runs).
    const auto openLimit = std::chrono::steady_clock::now() + 30s;
    while (snapshot(frameLock, 0).currentImageSum == 0 && std::chrono::steady_clock::now() < openLimit)
        std::this_thread::sleep_for(20ms);
    const std::uint32_t start = platform::getTickCount();
    std::this_thread::sleep_for(2500ms);
    const Snapshot s = snapshot(frameLock, start);
    EXPECT_EQ(capture.deviceIndex(), count - 1);
    EXPECT_EQ(s.records, capture::kPreBufferFrames);
    EXPECT_GE(s.newerThan, 8u);
    EXPECT_LE(s.newerThan, 27u);
    EXPECT_GT(s.currentImageSum, 0) << "the scene, not black frames";
    EXPECT_GT(s.maxChangedPixels, 0) << "the moving ball is seen";

    capture.stop();
    EXPECT_EQ(run->endEvent.wait(3000), platform::WaitResult::Signalled);
    run.reset();
}

TEST(CameraCapture, SourceThatEndsStopsTheLoopAndFreesTheLock)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    capture.setExtraSources(capture::parseCameraSources(kShortScene));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);

    platform::Event endEvent(platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    capture.setCaptureEndEvent(&endEvent);
    std::thread loop([&] { capture.captureLoop(count - 1); });
    ASSERT_EQ(endEvent.wait(10000), platform::WaitResult::Signalled) << "the loop ended by itself";
    loop.join();

    // A reader on another thread is not blocked by the ended loop.
    std::thread reader([&] {
        EXPECT_TRUE(frameLock.try_lock());
        frameLock.unlock();
    });
    reader.join();
    const Snapshot s = snapshot(frameLock, 0);
    EXPECT_EQ(s.records, capture::kPreBufferFrames);
    EXPECT_EQ(endEvent.wait(0), platform::WaitResult::Timeout) << "signalled exactly once";
}

TEST(CameraCapture, UnopenableCameraRunsWithoutCamera)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    capture.setExtraSources(capture::parseCameraSources("/no/such/video.mp4"));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);
    CaptureRun run(capture, count - 1);
    // Giving up on the source takes a moment; black frames follow.
    bool frames = false;
    for (int i = 0; i < 100 && !frames; ++i) {
        std::this_thread::sleep_for(100ms);
        frames = snapshot(frameLock, 0).hasCurrentImage;
    }
    EXPECT_TRUE(frames);
    EXPECT_EQ(capture.deviceIndex(), capture::kNoCamera);
}

TEST(CameraSelection, ParsesTheSourceList)
{
    const auto sources = capture::parseCameraSources(" a.mp4 ;;rtsp://cam/x; videotestsrc ! appsink ;");
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].location, "a.mp4");
    EXPECT_EQ(sources[1].location, "rtsp://cam/x");
    EXPECT_EQ(sources[2].location, "videotestsrc ! appsink");
    for (const auto& s : sources)
        EXPECT_EQ(s.kind, CameraDevice::Kind::OpenCvSource);
    EXPECT_TRUE(capture::parseCameraSources("").empty());
    EXPECT_TRUE(capture::parseCameraSources(" ; ").empty());
}

TEST(CameraSelection, IgnoresNodesThatAreNotCaptureDevices)
{
    const auto dir = std::filesystem::temp_directory_path() / ("devs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "video0") << "a regular file, not a device";
    std::ofstream(dir / "videoX") << "";
    EXPECT_TRUE(capture::listV4l2Cameras(dir.string()).empty());
    EXPECT_TRUE(capture::listV4l2Cameras((dir / "missing").string()).empty());
    std::filesystem::remove_all(dir);
}

} // namespace
