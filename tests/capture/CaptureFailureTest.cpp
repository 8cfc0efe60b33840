// A failure inside the capture loop ends that run alone: the process goes on,
// the end event is set and the frame lock is free for the stream and clips.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "tests/capture/CaptureTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

constexpr const char* kLiveScene
    = "videotestsrc is-live=true ! video/x-raw,width=320,height=240,framerate=10/1 ! videoconvert ! appsink";

TEST(CaptureFailure, AThrowInsideTheLoopEndsTheRunAndFreesTheFrameLock)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
    };
    const Case cases[] = {
        { "standard exception", [] { throw std::runtime_error("listener failed"); } },
        { "allocation failure", [] { throw std::bad_alloc(); } },
        { "anything else", [] { throw 42; } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        platform::Mutex frameLock;
        capture::CameraCapture capture(frameLock, "no-such-privacy.jpg");
        capture.setExtraSources(capture::parseCameraSources(kLiveScene));
        std::vector<std::string> names;
        const int count = capture.countDevices(names);
        ASSERT_GE(count, 1);
        // The state listener runs on the capture thread when the camera gives
        // its first picture.
        std::atomic<int> calls { 0 };
        capture.setCameraStateListener([&](const capture::CameraStateChange&) {
            ++calls;
            c.fail();
        });

        sentrel::testing::CaptureRun run(capture, count - 1);
        EXPECT_EQ(run.endEvent.wait(30000), platform::WaitResult::Signalled);
        EXPECT_EQ(calls.load(), 1) << "the run ends at the failure, not by itself";
        ASSERT_TRUE(frameLock.try_lock()) << "the frame lock stays owned by a loop that is gone";
        frameLock.unlock();
    }
}

// A stop made after the run was prepared, but before its thread got going,
// must hold: a camera change waits for the loop to end.
TEST(CaptureFailure, AStopBeforeTheThreadStartsIsNotLost)
{
    platform::Mutex frameLock;
    capture::CameraCapture capture(frameLock, "no-such-privacy.jpg");
    platform::Event endEvent(platform::ResetMode::Auto, platform::InitialState::NonSignalled);
    capture.setCaptureEndEvent(&endEvent);
    capture.prepareRun();
    capture.stop();
    std::thread thread([&] { capture.captureLoop(capture::kNoCamera); });
    const platform::WaitResult ended = endEvent.wait(5000);
    if (ended != platform::WaitResult::Signalled)
        capture.stop(); // let the thread end so the test can report
    thread.join();
    EXPECT_EQ(ended, platform::WaitResult::Signalled);
}

} // namespace
