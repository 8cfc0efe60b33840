// The capture object against real OpenCV sources: construction, the loop's
// rhythm, ending sources, the no-camera mode and camera selection.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>

namespace {

using namespace std::chrono_literals;
using capture::CameraCapture;
using capture::CameraDevice;
using sentrel::testing::CaptureRun;
using sentrel::testing::snapshot;
using sentrel::testing::Snapshot;
using sentrel::testing::StateLog;
using sentrel::testing::waitUntil;

// A live test scene: a ball bouncing over a pattern, at 10 frames a second.
constexpr const char* kLiveScene
    = "videotestsrc is-live=true pattern=ball ! video/x-raw,width=640,height=480,framerate=10/1 "
      "! videoconvert ! appsink";

// Five frames, then the source ends.
constexpr const char* kShortScene
    = "videotestsrc num-buffers=5 ! video/x-raw,width=160,height=120,framerate=10/1 ! videoconvert ! appsink";

// The capture is built with no privacy file loaded, and the shared FrameStore is checked under the
// same frameLock it was given. The prebuffer holds kPreBufferFrames records, each stamped between
// the tick counts taken before and after construction and carrying no changed pixels.
TEST(CameraCapture, StartsWithTwelveHundredBlackFrames)
{
    platform::Mutex frameLock;
    // Taken before construction so each record's timestamp can be bounded on both sides; the
    // unsigned differences still compare correctly if the tick counter wraps between the two
    // readings.
    const std::uint32_t before = platform::getTickCount();
    {
        CameraCapture capture(frameLock, "no-such-privacy.jpg");
        const std::uint32_t after = platform::getTickCount();
        std::lock_guard lock(frameLock);
        const FrameStore* store = FrameStore::instance();
        ASSERT_EQ(store->preBuffer.size(), capture::kPreBufferFrames);
        // Before any loop runs there is no current image, privacy mask or unmasked frame.
        EXPECT_EQ(store->currentImage, nullptr);
        EXPECT_EQ(store->privacyMask, nullptr);
        EXPECT_EQ(store->unmaskedFrame, nullptr);
        for (const JpegFrame* frame : store->preBuffer) {
            EXPECT_LE(frame->timestamp - before, after - before);
            EXPECT_EQ(frame->changedPixels, 0);
        }
        const JpegFrame* last = store->preBuffer.back();
        // The first and last records have different data pointers, so the records do not share one
        // buffer.
        ASSERT_NE(last->data, store->preBuffer.front()->data) << "each record owns its bytes";
        // The last record's bytes are decoded as a JPEG. reshape(1) flattens the colour channels
        // so countNonZero sees every byte, and a count of zero over a 320-wide picture shows the
        // frame is black.
        const cv::Mat black
            = cv::imdecode(cv::Mat(1, static_cast<int>(last->size), CV_8U, last->data), cv::IMREAD_COLOR);
        ASSERT_EQ(black.cols, 320);
        EXPECT_EQ(cv::countNonZero(black.reshape(1)), 0);
    }
    // The inner scope has ended, so the capture has been destroyed; the store is read again under
    // the lock.
    std::lock_guard lock(frameLock);
    EXPECT_TRUE(FrameStore::instance()->preBuffer.empty()) << "destruction empties the store";
}

// With kNoCamera the loop keeps producing frames for 1.5 s. The prebuffer keeps its size while
// newer records replace older ones; newerThan counts the records stamped after start.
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
        // A zero sum over the current image shows the frames being produced are black.
        EXPECT_EQ(s.currentImageSum, 0);
        EXPECT_EQ(capture.deviceIndex(), capture::kNoCamera);
    }
}

// countDevices lists the extra sources after any cameras found, so count - 1 selects the live
// scene, which names.back() confirms.
TEST(CameraCapture, CapturesALiveSourceAndEndsOnStop)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    capture.setExtraSources(capture::parseCameraSources(kLiveScene));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);
    ASSERT_GE(count, 1);
    ASSERT_EQ(names.back(), kLiveScene);

    // Held in a unique_ptr so it can be destroyed explicitly, after the end event has been
    // checked.
    auto run = std::make_unique<CaptureRun>(capture, count - 1);
    // The rhythm is counted from the scene's first picture: opening the
    // source takes seconds on a loaded machine (sanitizer runs).
    const auto openLimit = std::chrono::steady_clock::now() + 30s;
    // Polls every 20 ms until the current image has a nonzero sum, meaning the scene replaced the
    // black frames, or until 30 s have passed.
    while (snapshot(frameLock, 0).currentImageSum == 0 && std::chrono::steady_clock::now() < openLimit)
        std::this_thread::sleep_for(20ms);
    const std::uint32_t start = platform::getTickCount();
    std::this_thread::sleep_for(2500ms);
    const Snapshot s = snapshot(frameLock, start);
    EXPECT_EQ(capture.deviceIndex(), count - 1);
    EXPECT_EQ(s.records, capture::kPreBufferFrames);
    // 2.5 s at ten frames a second gives about 25 records; the bounds of 8 to 27 allow for a
    // loaded machine.
    EXPECT_GE(s.newerThan, 8u);
    EXPECT_LE(s.newerThan, 27u);
    EXPECT_GT(s.currentImageSum, 0) << "the scene, not black frames";
    // A nonzero maxChangedPixels shows motion detection ran on the scene's frames.
    EXPECT_GT(s.maxChangedPixels, 0) << "the moving ball is seen";

    // stop() must make the loop signal the run's end event within 3 s.
    capture.stop();
    EXPECT_EQ(run->endEvent.wait(3000), platform::WaitResult::Signalled);
    run.reset();
}

TEST(CameraCapture, SourceThatEndsIsOpenedAgainAndTheLoopRunsOn)
{
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    StateLog states;
    capture.setCameraStateListener(states.listener());
    capture.setExtraSources(capture::parseCameraSources(kShortScene));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);

    // Auto-reset: the wait below consumes the signal, so the later zero-timeout wait can tell
    // whether a second signal was sent.
    platform::Event endEvent(platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    capture.setCaptureEndEvent(&endEvent);
    // The loop runs on a thread of the test's own, so the test can wait on its end event and join
    // it directly.
    std::thread loop([&] { capture.captureLoop(count - 1); });
    // Opened, ended after five frames, opened again.
    const bool back = waitUntil([&] { return states.size() >= 3; }, 60s);
    // The entries are taken before stop, so any change the stop itself causes is left out of the
    // checks.
    const auto entries = states.entries();
    capture.stop();
    ASSERT_EQ(endEvent.wait(3000), platform::WaitResult::Signalled);
    loop.join();
    // Asserted only after the join, because a failing ASSERT returns at once, and destroying a
    // still joinable std::thread ends the program.
    ASSERT_TRUE(back) << entries.size() << " state changes";

    // The expected order is opened, lost, then opened again, all under the scene's text as the
    // name; goneMs is 0 on the first opening.
    EXPECT_TRUE(entries[0].change.live);
    EXPECT_EQ(entries[0].change.name, kShortScene);
    EXPECT_EQ(entries[0].change.goneMs, 0u);
    EXPECT_FALSE(entries[1].change.live);
    EXPECT_EQ(entries[1].change.name, kShortScene);
    EXPECT_TRUE(entries[2].change.live);
    EXPECT_GE(entries[2].change.goneMs, 1500u) << "opened again no sooner than the 2 s period";
    EXPECT_EQ(capture.deviceIndex(), count - 1);

    // A reader on another thread is not blocked by the ended loop.
    std::thread reader([&] {
        // Run on another thread: try_lock succeeds only if the ended loop no longer holds
        // frameLock.
        EXPECT_TRUE(frameLock.try_lock());
        frameLock.unlock();
    });
    reader.join();
    const Snapshot s = snapshot(frameLock, 0);
    EXPECT_EQ(s.records, capture::kPreBufferFrames);
    EXPECT_EQ(endEvent.wait(0), platform::WaitResult::Timeout) << "signalled exactly once";
}

// The square moves 9 pixels a frame, so the 30 pictures all differ.
TEST(CameraCapture, AVideoFilePlaysAtTheLoopsPace)
{
    // Thirty distinct pictures: three seconds at the loop's ten a second.
    sentrel::testing::ScratchFolder folder;
    const std::string file = (folder / "clip.avi").string();
    {
        cv::VideoWriter writer(
            file, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 30; ++i) {
            cv::Mat picture(240, 320, CV_8UC3, cv::Scalar(40, 90, 160));
            cv::rectangle(picture, cv::Rect(i * 9, 100, 40, 40), cv::Scalar(255, 255, 255), cv::FILLED);
            writer.write(picture);
        }
    }
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    StateLog states;
    capture.setCameraStateListener(states.listener());
    capture.setExtraSources(capture::parseCameraSources(file));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);
    CaptureRun run(capture, count - 1);

    // Opened, played to its end, lost.
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 2; }, 60s));
    const auto entries = states.entries();
    EXPECT_TRUE(entries[0].change.live);
    EXPECT_FALSE(entries[1].change.live);
    // Read as fast as the file gives frames, it would end at once and the
    // loop would see only the last of them.
    EXPECT_GE(entries[1].tick - entries[0].tick, 2000u);
    // At least 20 records stored between opening and loss show the frames were taken over time
    // rather than all at once.
    EXPECT_GE(sentrel::testing::recordsBetween(frameLock, entries[0].tick, entries[1].tick), 20u);
}

// A path that cannot be opened leaves deviceIndex at kNoCamera. The loop polls up to 100 times,
// 100 ms apart, so it waits at most about 10 s for black frames to appear.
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

// A network camera may not answer yet when the program starts (booting, or
// the network not up): a configured source is tried again until it opens.
TEST(CameraCapture, AConfiguredSourceMissingAtStartIsOpenedOnceItAppears)
{
    sentrel::testing::ScratchFolder folder;
    // The path lies inside the scratch folder but does not exist yet when the loop starts.
    const std::string file = (folder / "late.avi").string();
    platform::Mutex frameLock;
    CameraCapture capture(frameLock, "no-such-privacy.jpg");
    StateLog states;
    capture.setCameraStateListener(states.listener());
    capture.setExtraSources(capture::parseCameraSources(file));
    std::vector<std::string> names;
    const int count = capture.countDevices(names);
    CaptureRun run(capture, count - 1);

    // For 3 s the missing file produces no state change and the device index stays kNoCamera.
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(states.size(), 0u) << "nothing opened yet";
    EXPECT_EQ(capture.deviceIndex(), capture::kNoCamera);
    {
        // Written elsewhere and moved in, so no half-written file is seen.
        const std::string partial = (folder / "partial.avi").string();
        cv::VideoWriter writer(
            partial, cv::CAP_OPENCV_MJPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), 10, cv::Size(320, 240));
        ASSERT_TRUE(writer.isOpened());
        for (int i = 0; i < 30; ++i)
            writer.write(cv::Mat(240, 320, CV_8UC3, cv::Scalar(40, 90, 160)));
        writer.release();
        // Renaming within the same folder makes the complete file appear under the configured path
        // in one step.
        std::filesystem::rename(partial, file);
    }
    // Once the file exists, the first listener entry must be a live opening under the configured
    // path.
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 1; }, 30s));
    const auto opened = states.entries()[0].change;
    EXPECT_TRUE(opened.live);
    EXPECT_EQ(opened.name, file);
    EXPECT_EQ(opened.goneMs, 0u) << "a first opening, not a return";
    // Rather than read once, the device index is polled for up to 5 s until it reaches the
    // configured source.
    EXPECT_TRUE(waitUntil([&] { return capture.deviceIndex() == count - 1; }, 5s));
}

// Entries are split on ';' and surrounding spaces are trimmed, while inner spaces are kept. Empty
// entries, including whitespace-only ones, are dropped, and every entry parsed comes out as
// Configured.
TEST(CameraSelection, ParsesTheSourceList)
{
    const auto sources = capture::parseCameraSources(" a.mp4 ;;rtsp://cam/x; videotestsrc ! appsink ;");
    ASSERT_EQ(sources.size(), 3u);
    EXPECT_EQ(sources[0].location, "a.mp4");
    EXPECT_EQ(sources[1].location, "rtsp://cam/x");
    EXPECT_EQ(sources[2].location, "videotestsrc ! appsink");
    for (const auto& s : sources)
        EXPECT_EQ(s.kind, CameraDevice::Kind::Configured);
    EXPECT_TRUE(capture::parseCameraSources("").empty());
    EXPECT_TRUE(capture::parseCameraSources(" ; ").empty());
}

TEST(CameraSelection, IgnoresNodesThatAreNotCaptureDevices)
{
    // The folder name includes the process id, so concurrent runs do not share it.
    const auto dir = std::filesystem::temp_directory_path() / ("devs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Plain files named like device nodes, and a name without a number, yield no cameras; a folder
    // that does not exist also yields an empty list.
    std::ofstream(dir / "video0") << "a regular file, not a device";
    std::ofstream(dir / "videoX") << "";
    EXPECT_TRUE(capture::listV4l2Cameras(dir.string()).empty());
    EXPECT_TRUE(capture::listV4l2Cameras((dir / "missing").string()).empty());
    std::filesystem::remove_all(dir);
}

} // namespace
