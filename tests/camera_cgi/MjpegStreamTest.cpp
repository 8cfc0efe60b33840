// The stream of the MJPEG module against a client that stops reading: the
// send limit frees the connection thread.

#include "camera_cgi/MjpegStream.h"
#include "platform/Event.h"
#include "tests/camera_cgi/CameraCgiTestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using namespace std::chrono_literals;

TEST(MjpegStream, AClientThatStopsReadingIsDroppedAtTheSendLimit)
{
    sentrel::testing::TestFrames frames;
    sentrel::testing::Connection connection;
    const int small = 4096;
    ::setsockopt(connection.server.get(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    // Frames larger than what the socket holds: the first part already waits.
    for (int i = 0; i < 3; ++i)
        frames.add(std::string(200000, static_cast<char>('a' + i)));
    platform::Event stop(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    camera_cgi::StreamOptions options;
    options.sendLimit = 300ms;

    const auto started = std::chrono::steady_clock::now();
    auto streaming = std::async(std::launch::async, [&] {
        return camera_cgi::streamMjpeg(connection.server.get(), frames.frameLock, &frames.store, stop, options);
    });
    ASSERT_EQ(streaming.wait_for(3s), std::future_status::ready);
    EXPECT_EQ(streaming.get(), camera_cgi::StreamEnd::ClientGone);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
}

TEST(MjpegStream, FpsParameter)
{
    struct Case {
        const char* text; // null: no parameter
        std::optional<int> fps;
    };
    const Case cases[] = { { nullptr, 10 }, { "1", 1 }, { "7", 7 }, { "10", 10 }, { "0", {} }, { "11", {} }, { "", {} },
        { "3.5", {} }, { "0x5", {} }, { "-2", {} } };
    for (const Case& c : cases) {
        std::map<std::string, std::string> parameters;
        if (c.text)
            parameters["fps"] = c.text;
        EXPECT_EQ(camera_cgi::streamFps(parameters), c.fps) << (c.text ? c.text : "(none)");
    }
}

} // namespace
