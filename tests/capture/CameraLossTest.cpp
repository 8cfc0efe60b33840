// A camera that goes away and comes back, against a real stream: a
// GStreamer sender the test starts, stops, pauses and resumes, feeding the
// capture's pipeline through shared memory.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/Process.h"
#include "platform/TickCount.h"
#include "tests/capture/CaptureTestSupport.h"
#include "tests/support/Eventually.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <thread>

namespace {

using namespace std::chrono_literals;
using capture::CameraCapture;
using capture::testing::CaptureRun;
using capture::testing::recordsBetween;
using capture::testing::snapshot;
using capture::testing::Snapshot;
using capture::testing::StateLog;
using sentrel::testing::eventually;
namespace fs = std::filesystem;

constexpr const char* kCaps = "video/x-raw,format=BGR,width=320,height=240,framerate=10/1";

std::string programOnPath(const std::string& name)
{
    std::istringstream path(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin");
    for (std::string folder; std::getline(path, folder, ':');) {
        std::error_code ec;
        if (!folder.empty() && fs::exists(fs::path(folder) / name, ec))
            return (fs::path(folder) / name).string();
    }
    return name;
}

// The capture source that reads the sender's stream.
std::string receiverPipeline(const fs::path& socket)
{
    return "shmsrc socket-path=" + socket.string() + " is-live=true do-timestamp=true ! " + kCaps
         + " ! videoconvert ! appsink";
}

// A test picture (colour bars, never black) at 10 frames a second, offered
// on a shared-memory socket, as a separate process.
class StreamSender {
public:
    explicit StreamSender(fs::path socket) : socket_(std::move(socket)) { }
    ~StreamSender() { stop(); }

    // Starts the sender and waits for its socket.
    bool start()
    {
        process_ = platform::Process::start(programOnPath("gst-launch-1.0"),
                                            {"-q", "videotestsrc", "is-live=true", "!", kCaps, "!", "shmsink",
                                             "socket-path=" + socket_.string(), "wait-for-connection=false",
                                             "shm-size=4000000"});
        return process_ && eventually([&] { return fs::exists(socket_); }, 20s);
    }

    // Ends the sender at once, as a crash would, and clears its socket so a
    // new one can take the name.
    void stop()
    {
        if (!process_)
            return;
        process_->kill();
        process_->waitFor(10000);
        process_.reset();
        std::error_code ignored;
        fs::remove(socket_, ignored);
    }

    // Freezes the sender: the stream stalls without ending.
    void pause() { ::kill(process_->pid(), SIGSTOP); }
    void resume() { ::kill(process_->pid(), SIGCONT); }

private:
    fs::path socket_;
    std::optional<platform::Process> process_;
};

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

    platform::testing::ScratchFolder folder;
    StreamSender sender{folder / "feed"};
    const std::string source = receiverPipeline(folder / "feed");
    platform::Mutex frameLock;
    CameraCapture capture{frameLock, "no-such-privacy.jpg"};
    StateLog states;
    int deviceIndex = 0;
};

TEST_F(CameraLoss, SenderStoppedAndStartedAgain)
{
    ::testing::internal::CaptureStderr();
    std::optional<CaptureRun> run;
    run.emplace(capture, deviceIndex);
    // Opening a pipeline takes seconds in a loaded sanitizer build.
    ASSERT_TRUE(eventually([&] { return picturesShown(); }, 30s));
    EXPECT_TRUE(capture.cameraLive());
    ASSERT_EQ(states.size(), 1u);

    sender.stop();
    ASSERT_TRUE(eventually([&] { return states.size() >= 2; }, 20s));
    EXPECT_FALSE(capture.cameraLive());
    EXPECT_TRUE(eventually([&] { return blackShown(); }, 5s));

    // Gone: a black frame every 100 ms, and the heartbeat goes on.
    const std::uint32_t since = platform::getTickCount();
    const std::uint32_t beat = capture.heartbeat();
    std::this_thread::sleep_for(1500ms);
    const Snapshot gone = snapshot(frameLock, since);
    EXPECT_GE(gone.newerThan, 5u);
    EXPECT_LE(gone.newerThan, 17u);
    EXPECT_EQ(gone.currentImageSum, 0);
    EXPECT_EQ(gone.newestRecordSum, 0);
    EXPECT_TRUE(capture::testing::after(capture.heartbeat(), beat));
    EXPECT_EQ(capture.deviceIndex(), deviceIndex) << "still the selected camera";

    ASSERT_TRUE(sender.start());
    ASSERT_TRUE(eventually([&] { return states.size() >= 3; }, 30s));
    EXPECT_TRUE(capture.cameraLive());
    EXPECT_TRUE(eventually([&] { return picturesShown() && snapshot(frameLock, 0).newestRecordSum > 0; }, 10s))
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

    EXPECT_EQ(occurrences(log, "capture: camera \"" + source + "\" gives no pictures; showing black frames and "
                                                               "trying again every 2 s"),
              1u)
        << log;
    EXPECT_EQ(occurrences(log, "capture: camera \"" + source + "\" is back after "), 1u) << log;
}

TEST_F(CameraLoss, StalledSenderGoesBlackAfterThreeSecondsAndStopStaysPrompt)
{
    CaptureRun run(capture, deviceIndex);
    ASSERT_TRUE(eventually([&] { return picturesShown(); }, 30s));

    const std::uint32_t pausedAt = platform::getTickCount();
    sender.pause();
    ASSERT_TRUE(eventually([&] { return states.size() >= 2; }, 20s));
    const std::uint32_t lostAt = states.entries()[1].tick;
    EXPECT_FALSE(states.entries()[1].change.live);
    // A slow camera is waited for: neither black frames nor repeats before
    // the 3 s are up.
    EXPECT_GE(lostAt - pausedAt, 2000u);
    EXPECT_EQ(recordsBetween(frameLock, pausedAt + 1000, lostAt), 0u);

    // Then black frames, and the heartbeat goes on while the reader and
    // the attempts to open again are stuck in the frozen stream.
    EXPECT_TRUE(eventually([&] { return blackShown(); }, 5s));
    const std::uint32_t beat = capture.heartbeat();
    EXPECT_TRUE(eventually([&] { return capture::testing::after(capture.heartbeat(), beat); }, 2s));
    const std::uint32_t since = platform::getTickCount();
    std::this_thread::sleep_for(3s);
    EXPECT_GE(snapshot(frameLock, since).newerThan, 10u);

    capture.stop();
    EXPECT_EQ(run.endEvent.wait(2000), platform::WaitResult::Signalled) << "stop() is not held up by the camera";
    EXPECT_EQ(states.size(), 2u);
    sender.resume(); // lets the readers left behind end
}

TEST_F(CameraLoss, StalledSenderThatResumesIsLiveAgain)
{
    CaptureRun run(capture, deviceIndex);
    ASSERT_TRUE(eventually([&] { return picturesShown(); }, 30s));
    sender.pause();
    ASSERT_TRUE(eventually([&] { return states.size() >= 2; }, 20s));
    sender.resume();
    ASSERT_TRUE(eventually([&] { return states.size() >= 3; }, 30s));
    EXPECT_TRUE(states.entries()[2].change.live);
    EXPECT_TRUE(eventually([&] { return picturesShown(); }, 10s));
}

} // namespace
