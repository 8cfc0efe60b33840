// The RTSP server against real clients: the session description of the
// stream names, frames decoded by ffprobe/ffmpeg over TCP and UDP at the
// requested rate, the session cache, one shared source per session, the key
// frame for a joining client, and Digest authentication.

#include "encoder/EncoderSession.h"
#include "streaming/myH264Framer.h"
#include "tests/streaming/StreamingTestSupport.h"

#include "cipher/Base64.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <sstream>

namespace {

using namespace std::chrono_literals;
using namespace sentrel::testing;

struct Frame {
    bool key = false;
    double ptsSec = -1.0; // -1 when ffprobe has none
};

// The first `count` frames ffprobe decodes from a URL.
std::vector<Frame> probeFrames(const std::string& url, const std::string& transport, int count, int timeoutSec = 30)
{
    const auto result = runCommand("timeout " + std::to_string(timeoutSec) + " ffprobe -v error -rtsp_transport "
        + transport + " -select_streams v:0 -read_intervals %+#" + std::to_string(count)
        + " -show_entries frame=key_frame,pts_time -of csv=p=0 '" + url + "' 2>/dev/null");
    std::vector<Frame> frames;
    std::istringstream lines(result.output);
    std::string line;
    while (std::getline(lines, line)) {
        const auto comma = line.find(',');
        if (comma == std::string::npos)
            continue;
        Frame frame;
        frame.key = line.substr(0, comma) == "1";
        const std::string pts = line.substr(comma + 1);
        frame.ptsSec = pts.empty() || pts == "N/A" ? -1.0 : std::stod(pts);
        frames.push_back(frame);
    }
    return frames;
}

// The mean spacing of the frames' time stamps, in seconds.
double meanSpacing(const std::vector<Frame>& frames)
{
    std::vector<double> pts;
    for (const Frame& f : frames)
        if (f.ptsSec >= 0)
            pts.push_back(f.ptsSec);
    if (pts.size() < 2)
        return -1.0;
    return (pts.back() - pts.front()) / static_cast<double>(pts.size() - 1);
}

std::string lineWith(const std::vector<std::string>& lines, std::string_view prefix)
{
    for (const auto& line : lines)
        if (line.starts_with(prefix))
            return line;
    return {};
}

// What a temporary encoder with these settings announces.
std::string expectedParameterSets(const streaming::EncodingParameters& p)
{
    encoder::EncoderSettings settings;
    settings.width = 320;
    settings.height = 240;
    settings.frameRate = p.fps;
    settings.keymin = p.keymin;
    settings.keymax = p.keymax;
    settings.qcomp = p.qcomp;
    settings.bitrateKbps = p.bitrate;
    const auto session = encoder::EncoderSession::open(settings);
    std::array<std::uint8_t, kEncoderParameterSetBytes> sps {}, pps {};
    std::int32_t spsLength = 0, ppsLength = 0;
    encoderGetSps(sps.data(), &spsLength, session ? session->handle() : nullptr);
    encoderGetPps(pps.data(), &ppsLength, session ? session->handle() : nullptr);
    return cipher::base64Encode(std::string(sps.begin(), sps.begin() + spsLength)) + ","
        + cipher::base64Encode(std::string(pps.begin(), pps.begin() + ppsLength));
}

class RtspServerTest : public ::testing::Test {
protected:
    void SetUp() override { scene_.waitForPicture(); }

    RtspAnswer describe(ServerRunner& runner, const std::string& path, const std::string& headers = "")
    {
        return rtspRequest(runner.port(), "DESCRIBE", runner.url(path), headers);
    }

    // Clients gone, the shared sources end (the library's teardown).
    static void waitForNoFramers()
    {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (streaming::myH264Framer::liveFramers() != 0 && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(20ms);
    }

    SyntheticScene scene_;
};

TEST_F(RtspServerTest, EmptyPathDescribesTheDefaultSession)
{
    ServerRunner runner;
    const RtspAnswer answer = describe(runner, "");
    ASSERT_EQ(answer.status, 200) << answer.headers;
    const auto lines = mediaLines(answer.body);
    ASSERT_FALSE(lines.empty()) << answer.body;
    EXPECT_EQ(lines.front(), "m=video 0 RTP/AVP 96");
    EXPECT_EQ(lineWith(lines, "b="), "b=AS:150");
    EXPECT_EQ(lineWith(lines, "a=fmtp:"),
        "a=fmtp:96 packetization-mode=1;profile-level-id=420029;"
        "sprop-parameter-sets="
            + expectedParameterSets({}));
    EXPECT_EQ(lines.back(), "a=framerate:10.0");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("a=framerate"); }), 1);
    // The fmtp line stands where the library puts it: before the control line.
    const auto fmtp = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("a=fmtp"); });
    const auto control
        = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("a=control"); });
    EXPECT_LT(fmtp, control);
    EXPECT_EQ(runner.server().sessionParameters(""), streaming::EncodingParameters {});
}

// Frames decode over both transports at the session's rate.
class RtspTransportTest : public RtspServerTest, public ::testing::WithParamInterface<const char*> { };

TEST_P(RtspTransportTest, FramesDecodeAtTheRequestedRate)
{
    ServerRunner runner;
    const struct {
        std::string path;
        double spacingSec;
    } cases[] = { { "", 0.1 }, { "streamId=five&fps=5&bitrate=500", 0.2 } };
    for (const auto& c : cases) {
        const auto frames = probeFrames(runner.url(c.path), GetParam(), 12);
        ASSERT_EQ(frames.size(), 12u) << c.path;
        EXPECT_TRUE(frames.front().key) << c.path;
        EXPECT_NEAR(meanSpacing(frames), c.spacingSec, 0.03) << c.path;
    }
    const auto probe = runCommand("timeout 30 ffprobe -v error -rtsp_transport " + std::string(GetParam())
        + " -show_entries stream=codec_name,profile,width,height -of csv=p=0 '" + runner.url() + "'");
    EXPECT_EQ(probe.output, "h264,Constrained Baseline,320,240\n");
}

INSTANTIATE_TEST_SUITE_P(Transports, RtspTransportTest, ::testing::Values("tcp", "udp"));

TEST_F(RtspServerTest, StreamNamesSetTheSessionDescription)
{
    ServerRunner runner;
    const struct {
        std::string path;
        std::string framerate;
        std::string bandwidth;
    } cases[] = {
        { "&&fps=5&streamId=lead", "a=framerate:5.0", "b=AS:150" },
        { "fps=5=6&streamId=twoequals", "a=framerate:10.0", "b=AS:150" },
        { "streamId=rate&bitrate=500", "a=framerate:10.0", "b=AS:500" },
        { "streamId=zero&fps=0&bitrate=0", "a=framerate:10.0", "b=AS:150" },
        { "streamId=thirty&fps=30", "a=framerate:30.0", "b=AS:150" },
        // The first request for an identifier fixes its session.
        { "streamId=a&fps=5", "a=framerate:5.0", "b=AS:150" },
        { "streamId=a&fps=25", "a=framerate:5.0", "b=AS:150" },
        { "streamId=a/", "a=framerate:5.0", "b=AS:150" },
    };
    for (const auto& c : cases) {
        const RtspAnswer answer = describe(runner, c.path);
        ASSERT_EQ(answer.status, 200) << c.path;
        const auto lines = mediaLines(answer.body);
        EXPECT_EQ(lines.back(), c.framerate) << c.path;
        EXPECT_EQ(lineWith(lines, "b="), c.bandwidth) << c.path;
        // The client comes back to the path it asked for.
        EXPECT_NE(answer.headers.find("Content-Base: " + runner.url(c.path.ends_with('/') ? c.path : c.path + "/")),
            std::string::npos)
            << answer.headers;
        // The library ends a describer's source on its close without the
        // media lock: a describe of the same stream at that moment gets 503.
        // Each request here comes after the last one's source has ended.
        waitForNoFramers();
    }
    const auto a = runner.server().sessionParameters("a");
    ASSERT_TRUE(a.has_value());
    EXPECT_EQ(a->fps, 5);
    const auto twoEquals = runner.server().sessionParameters("twoequals");
    ASSERT_TRUE(twoEquals.has_value());
    EXPECT_EQ(twoEquals->fps, 10);

    // Played under the later name, the session still runs at 5 frames a second.
    const auto frames = probeFrames(runner.url("streamId=a&fps=25"), "tcp", 8);
    ASSERT_EQ(frames.size(), 8u);
    EXPECT_NEAR(meanSpacing(frames), 0.2, 0.04);
}

TEST_F(RtspServerTest, ClientsOfOneSessionShareOneSource)
{
    ServerRunner runner;
    const std::string url = runner.url("streamId=shared&fps=10");
    std::atomic<int> most { 0 };
    std::atomic<bool> watching { true };
    std::thread watcher([&] {
        while (watching) {
            most = std::max(most.load(), streaming::myH264Framer::liveFramers());
            std::this_thread::sleep_for(5ms);
        }
    });
    auto first = std::async(std::launch::async, [&] { return probeFrames(url, "tcp", 30); });
    auto second = std::async(std::launch::async, [&] { return probeFrames(url, "udp", 30); });
    std::this_thread::sleep_for(500ms);
    auto other = probeFrames(runner.url("streamId=other"), "tcp", 5);
    // ffprobe counts packets: the parameter sets sent again before the key
    // frame of the second client's PLAY are packets without a picture.
    EXPECT_GE(first.get().size(), 27u);
    EXPECT_GE(second.get().size(), 27u);
    EXPECT_EQ(other.size(), 5u);
    watching = false;
    watcher.join();
    EXPECT_EQ(most.load(), 2); // "shared" and "other"
    waitForNoFramers();
    EXPECT_EQ(streaming::myH264Framer::liveFramers(), 0);
}

TEST_F(RtspServerTest, ClientJoiningARunningSessionStartsWithAKeyFrame)
{
    ServerRunner runner;
    // Scheduled key frames only every 25 to 30 seconds.
    const std::string url = runner.url("streamId=join&keymin=250&keymax=300");
    auto watching = std::async(std::launch::async, [&] { return probeFrames(url, "tcp", 60, 30); });
    std::this_thread::sleep_for(2500ms);
    ASSERT_EQ(streaming::myH264Framer::liveFramers(), 1);

    const auto start = std::chrono::steady_clock::now();
    // Five packets: a picture already under way may come before the key
    // frame and is not shown.
    const auto joined = probeFrames(url, "udp", 5, 15);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_GE(joined.size(), 3u);
    EXPECT_TRUE(joined.front().key);
    // Without the request the first picture would come 25 s into the session.
    EXPECT_LT(took, 10s);

    const auto first = watching.get();
    ASSERT_EQ(first.size(), 60u);
    EXPECT_TRUE(first.front().key);
    // The client already watching saw the extra key frame and no gap.
    EXPECT_GE(std::count_if(first.begin(), first.end(), [](const Frame& f) { return f.key; }), 2);
}

TEST_F(RtspServerTest, DigestAuthenticationWhenCredentialsAreGiven)
{
    ServerRunner runner(streaming::CameraCredentials { "viewer", "s3cret" });
    const RtspAnswer refused = describe(runner, "");
    EXPECT_EQ(refused.status, 401);
    EXPECT_NE(refused.headers.find("WWW-Authenticate: Digest "), std::string::npos) << refused.headers;
    EXPECT_EQ(runner.server().sessionParameters(""), std::nullopt);

    const std::string base = "rtsp://viewer:s3cret@127.0.0.1:" + std::to_string(runner.port()) + "/";
    EXPECT_EQ(probeFrames(base + "streamId=auth", "tcp", 3).size(), 3u);
    const std::string wrong = "rtsp://viewer:wrong@127.0.0.1:" + std::to_string(runner.port()) + "/";
    EXPECT_TRUE(probeFrames(wrong + "streamId=auth", "tcp", 3, 15).empty());
}

// RTP over UDP leaves from the fixed port range that firewall rules name.
TEST_F(RtspServerTest, UdpSetupAnswersWithServerPortsFromTheFixedRange)
{
    ServerRunner runner;
    const RtspAnswer answer = rtspRequest(runner.port(), "SETUP", runner.url("streamId=udp/stream=0"),
        "Transport: RTP/AVP;unicast;client_port=50000-50001\r\n");
    ASSERT_EQ(answer.status, 200) << answer.headers;
    const auto at = answer.headers.find("server_port=");
    ASSERT_NE(at, std::string::npos) << answer.headers;
    const int rtp = std::stoi(answer.headers.substr(at + 12));
    const int rtcp = std::stoi(answer.headers.substr(answer.headers.find('-', at) + 1));
    EXPECT_GE(rtp, static_cast<int>(streaming::kFirstRtpPort)) << answer.headers;
    EXPECT_LE(rtcp, static_cast<int>(streaming::kLastRtpPort)) << answer.headers;
    EXPECT_EQ(rtp % 2, 0);
    EXPECT_EQ(rtcp, rtp + 1);
}

TEST_F(RtspServerTest, OpenAccessWithoutCredentials)
{
    ServerRunner runner;
    EXPECT_EQ(describe(runner, "streamId=open").status, 200);
    EXPECT_EQ(probeFrames(runner.url("streamId=open"), "tcp", 3).size(), 3u);
}

} // namespace
