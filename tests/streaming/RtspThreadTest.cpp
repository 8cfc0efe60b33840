// The RTSP thread entry: its notices and exit values, the port rule, the
// stop flag, and when Digest authentication is asked for.

#include "streaming/RtspThread.h"
#include "tests/streaming/StreamingTestSupport.h"

#include <gtest/gtest.h>

#include <future>

namespace {

using namespace std::chrono_literals;
using namespace sentrel::testing;
using streaming::CameraCredentials;
using streaming::RtspParameterBlock;

struct Notices {
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> shown;

    streaming::WarningNotice sink()
    {
        return [this](std::string_view title, std::string_view text) {
            std::lock_guard guard(lock);
            shown.emplace_back(title, text);
        };
    }
};

// A listening socket on a free port, held for the test.
struct HeldPort {
    platform::UniqueFd fd { ::socket(AF_INET, SOCK_STREAM, 0) };
    int port = 0;

    HeldPort()
    {
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        EXPECT_EQ(::listen(fd.get(), 1), 0);
        socklen_t length = sizeof address;
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
    }
};

// A port that was free a moment ago.
int freePort()
{
    HeldPort held;
    return held.port;
}

TEST(RtspThreadTest, MissingParametersGiveTheFirstNoticeAndMinusTwo)
{
    Notices notices;
    EXPECT_EQ(streaming::rtspThread(nullptr, notices.sink()), -2);
    std::atomic<unsigned char> stop { 0 };
    RtspParameterBlock noFrameLock;
    noFrameLock.stopFlag = &stop;
    noFrameLock.cameraCredentials = [] { return CameraCredentials {}; };
    EXPECT_EQ(streaming::rtspThread(&noFrameLock, notices.sink()), -2);
    ASSERT_EQ(notices.shown.size(), 2u);
    for (const auto& [title, text] : notices.shown) {
        EXPECT_EQ(title, "Warning");
        EXPECT_EQ(text, "Could not start RTSP Server due to some technical issues");
    }
}

TEST(RtspThreadTest, BusyPortGivesThePortNoticeAndMinusTwo)
{
    HeldPort held;
    Notices notices;
    std::atomic<unsigned char> stop { 0 };
    RtspParameterBlock block;
    block.rtspPort = std::to_string(held.port);
    block.stopFlag = &stop;
    block.frameLock = &frameLock();
    block.cameraCredentials = [] { return CameraCredentials {}; };
    EXPECT_EQ(streaming::rtspThread(&block, notices.sink()), -2);
    ASSERT_EQ(notices.shown.size(), 1u);
    EXPECT_EQ(notices.shown[0].first, "Warning");
    EXPECT_EQ(notices.shown[0].second,
        "RTSP could not be started due to some technical issues. \tPort " + std::to_string(held.port)
            + " is already in use by another application. \tYou may edit this value "
              "in Sentrel_RevUvorad_CORE_Config.ini \tand restart the application");
}

TEST(RtspThreadTest, ServesUntilTheStopFlagIsSet)
{
    SyntheticScene scene;
    scene.waitForPicture();
    Notices notices;
    std::atomic<unsigned char> stop { 0 };
    std::promise<int> listening;
    int readCount = 0;
    RtspParameterBlock block;
    block.rtspPort = std::to_string(freePort());
    block.stopFlag = &stop;
    block.frameLock = &frameLock();
    block.cameraCredentials = [&readCount] {
        ++readCount;
        return CameraCredentials { "viewer", "" };
    };
    block.onListening = [&listening](int port) { listening.set_value(port); };

    auto thread = std::async(std::launch::async, [&] { return streaming::rtspThread(&block, notices.sink()); });
    auto port = listening.get_future();
    ASSERT_EQ(port.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(port.get(), std::stoi(block.rtspPort));

    // A password is missing: anyone may watch.
    const RtspAnswer answer
        = rtspRequest(std::stoi(block.rtspPort), "DESCRIBE", "rtsp://127.0.0.1:" + block.rtspPort + "/streamId=t");
    EXPECT_EQ(answer.status, 200);
    // A client still playing when the thread stops.
    auto playing = std::async(std::launch::async, [&] {
        return runCommand("timeout 60 ffmpeg -v error -rtsp_transport tcp -i rtsp://127.0.0.1:" + block.rtspPort
            + "/streamId=t -f null - 2>&1");
    });
    std::this_thread::sleep_for(1500ms);

    EXPECT_EQ(thread.wait_for(100ms), std::future_status::timeout);
    stop = 0x61;
    ASSERT_EQ(thread.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(thread.get(), 0);
    EXPECT_TRUE(notices.shown.empty());
    EXPECT_EQ(readCount, 1);
    // The client is let go, not left hanging.
    ASSERT_EQ(playing.wait_for(30s), std::future_status::ready);
    EXPECT_NE(playing.get().exitCode, 124);
    EXPECT_LT(connectTo(std::stoi(block.rtspPort)).get(), 0);
}

TEST(RtspThreadTest, DigestOnlyWhenBothCredentialsAreSet)
{
    SyntheticScene scene;
    scene.waitForPicture();
    const struct {
        CameraCredentials credentials;
        int status;
    } cases[] = {
        { { "viewer", "s3cret" }, 401 },
        { { "viewer", "" }, 200 },
        { { "", "s3cret" }, 200 },
        { { "", "" }, 200 },
    };
    for (const auto& c : cases) {
        std::atomic<unsigned char> stop { 0 };
        std::promise<int> listening;
        RtspParameterBlock block;
        block.rtspPort = std::to_string(freePort());
        block.stopFlag = &stop;
        block.frameLock = &frameLock();
        block.cameraCredentials = [&c] { return c.credentials; };
        block.onListening = [&listening](int port) { listening.set_value(port); };
        Notices notices;
        auto thread = std::async(std::launch::async, [&] { return streaming::rtspThread(&block, notices.sink()); });
        auto port = listening.get_future();
        ASSERT_EQ(port.wait_for(30s), std::future_status::ready);
        const RtspAnswer answer = rtspRequest(port.get(), "DESCRIBE", "rtsp://127.0.0.1:" + block.rtspPort + "/");
        EXPECT_EQ(answer.status, c.status) << c.credentials.user << "/" << c.credentials.password;
        stop = 1;
        EXPECT_EQ(thread.get(), 0);
    }
}

} // namespace
