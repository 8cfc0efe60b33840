// A camera that goes away and comes back, against a real stream: a
// GStreamer sender the test starts, stops and freezes, feeding the
// capture's pipeline through shared memory.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/StreamSender.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using capture::CameraCapture;
using sentrel::testing::CaptureRun;
using sentrel::testing::receiverPipeline;
using sentrel::testing::recordsBetween;
using sentrel::testing::snapshot;
using sentrel::testing::Snapshot;
using sentrel::testing::StateLog;
using sentrel::testing::StreamSender;
using sentrel::testing::waitUntil;
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& part)
{
    std::size_t n = 0;
    for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1))
        ++n;
    return n;
}

class CameraLoss : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(sender.start()) << "gst-launch-1.0 with shmsink is needed";
        capture.setCameraStateListener(states.listener());
        capture.setExtraSources(capture::parseCameraSources(source));
        std::vector<std::string> names;
        deviceIndex = capture.countDevices(names) - 1;
    }

    bool picturesShown() { return snapshot(frameLock, 0).currentImageSum > 0; }
    bool blackShown() { return snapshot(frameLock, 0).currentImageSum == 0; }

    sentrel::testing::ScratchFolder folder;
    const std::string source = receiverPipeline(folder / "feed");
    platform::Mutex frameLock;
    StateLog states;
    CameraCapture capture { frameLock, "no-such-privacy.jpg" };
    // Ended before the capture object goes, so the readers it waits for
    // come out of a frozen stream.
    StreamSender sender { folder / "feed" };
    int deviceIndex = 0;
};

TEST_F(CameraLoss, SenderStoppedAndStartedAgain)
{
    ::testing::internal::CaptureStderr();
    std::optional<CaptureRun> run;
    run.emplace(capture, deviceIndex);
    // Opening a pipeline takes seconds in a loaded sanitizer build.
    ASSERT_TRUE(waitUntil([&] { return picturesShown(); }, 30s));
    EXPECT_TRUE(capture.cameraLive());
    ASSERT_EQ(states.size(), 1u);

    sender.stop();
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 2; }, 20s));
    EXPECT_FALSE(capture.cameraLive());
    EXPECT_TRUE(waitUntil([&] { return blackShown(); }, 5s));

    // Gone: a black frame every 100 ms, and the heartbeat goes on.
    const std::uint32_t since = platform::getTickCount();
    const std::uint32_t beat = capture.heartbeat();
    std::this_thread::sleep_for(1500ms);
    const Snapshot gone = snapshot(frameLock, since);
    EXPECT_GE(gone.newerThan, 5u);
    EXPECT_LE(gone.newerThan, 17u);
    EXPECT_EQ(gone.currentImageSum, 0);
    EXPECT_EQ(gone.newestRecordSum, 0);
    EXPECT_TRUE(sentrel::testing::after(capture.heartbeat(), beat));
    EXPECT_EQ(capture.deviceIndex(), deviceIndex) << "still the selected camera";

    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 3; }, 30s));
    EXPECT_TRUE(capture.cameraLive());
    EXPECT_TRUE(waitUntil([&] { return picturesShown() && snapshot(frameLock, 0).newestRecordSum > 0; }, 10s))
        << "the newest frames are the sender's pictures again";

    // Told once each, also after a while of rounds.
    std::this_thread::sleep_for(1s);
    run.reset();
    const std::string log = ::testing::internal::GetCapturedStderr();
    const auto entries = states.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_TRUE(entries[0].change.live);
    EXPECT_EQ(entries[0].change.goneMs, 0u);
    EXPECT_FALSE(entries[1].change.live);
    EXPECT_EQ(entries[1].change.name, source);
    EXPECT_TRUE(entries[2].change.live);
    EXPECT_EQ(entries[2].change.name, source);
    EXPECT_GE(entries[2].change.goneMs, 1500u);
    EXPECT_LE(entries[2].change.goneMs, entries[2].tick - entries[0].tick);

    EXPECT_EQ(occurrences(log,
                  "capture: camera \"" + source
                      + "\" gives no pictures; showing black frames and "
                        "trying again every 2 s"),
        1u)
        << log;
    EXPECT_EQ(occurrences(log, "capture: camera \"" + source + "\" is back after "), 1u) << log;
}

TEST_F(CameraLoss, StalledSenderGoesBlackAfterThreeSecondsAndStopStaysPrompt)
{
    CaptureRun run(capture, deviceIndex);
    ASSERT_TRUE(waitUntil([&] { return picturesShown(); }, 30s));

    const std::uint32_t pausedAt = platform::getTickCount();
    sender.pause();
    ASSERT_TRUE(waitUntil([&] { return states.size() >= 2; }, 20s));
    const std::uint32_t lostAt = states.entries()[1].tick;
    EXPECT_FALSE(states.entries()[1].change.live);
    // A slow camera is waited for: neither black frames nor repeats before
    // the 3 s are up.
    EXPECT_GE(lostAt - pausedAt, 2000u);
    EXPECT_EQ(
        recordsBetween(frameLock, pausedAt + 1000, lostAt - 1), 0u); // the loss round's black frame may share its tick

    // Then black frames, and the heartbeat goes on while the reader and
    // the attempts to open again are stuck in the frozen stream.
    EXPECT_TRUE(waitUntil([&] { return blackShown(); }, 5s));
    const std::uint32_t beat = capture.heartbeat();
    EXPECT_TRUE(waitUntil([&] { return sentrel::testing::after(capture.heartbeat(), beat); }, 2s));
    const std::uint32_t since = platform::getTickCount();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(snapshot(frameLock, since).newerThan, 10u);

    capture.stop();
    EXPECT_EQ(run.endEvent.wait(2000), platform::WaitResult::Signalled) << "stop() is not held up by the camera";
    EXPECT_EQ(states.size(), 2u);
    sender.resume(); // lets the readers left behind end
}

} // namespace
