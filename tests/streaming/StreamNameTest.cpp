// The stream-name rules: how a request path becomes a session's encoding
// parameters, and how the RTSP port text becomes a port.

#include "streaming/StreamName.h"

#include <gtest/gtest.h>

#include <climits>
#include <string_view>

namespace {

using streaming::EncodingParameters;
using streaming::parseStreamName;
using streaming::sessionParameters;

struct Case {
    std::string_view streamName;
    std::string_view streamId;
    EncodingParameters expected; // after the session's ranges
};

// Defaults: fps 10, keymin 50, keymax 100, bitrate 150, qcomp 0.6.
constexpr EncodingParameters kDefaults {};

EncodingParameters with(int fps, int keymin, int keymax, int bitrate, float qcomp)
{
    return { fps, keymin, keymax, bitrate, qcomp };
}

TEST(StreamNameTest, SessionParametersFollowTheAcceptedRanges)
{
    const Case cases[] = {
        { "", "", kDefaults },
        { "fps=0", "", kDefaults },
        { "fps=30", "", with(30, 50, 100, 150, 0.6f) },
        { "fps=31", "", kDefaults },
        { "fps=1", "", with(1, 50, 100, 150, 0.6f) },
        { "fps=-5", "", kDefaults },
        { "keymin=200&keymax=100", "", kDefaults },
        { "keymin=20&keymax=40", "", with(10, 20, 40, 150, 0.6f) },
        { "keymin=0&keymax=0", "", kDefaults }, // no key frames at all: refused
        { "keymin=0&keymax=1", "", with(10, 0, 1, 150, 0.6f) },
        { "keymin=-1&keymax=40", "", kDefaults },
        { "keymin=70", "", with(10, 70, 100, 150, 0.6f) },
        { "keymax=30", "", kDefaults }, // keymin 50 > 30: the pair is refused
        { "qcomp=150", "", kDefaults },
        { "qcomp=80", "", with(10, 50, 100, 150, 0.8f) },
        { "qcomp=-5", "", kDefaults },
        { "qcomp=0", "", with(10, 50, 100, 150, 0.0f) },
        { "qcomp=100", "", with(10, 50, 100, 150, 1.0f) },
        { "qcomp=80&qcomp=150", "", with(10, 50, 100, 150, 0.8f) }, // a refused value changes nothing
        { "bitrate=0", "", kDefaults },
        { "bitrate=500", "", with(10, 50, 100, 500, 0.6f) },
        { "streamId=cam&fps=15&bitrate=300", "cam", with(15, 50, 100, 300, 0.6f) },
        { "&&fps=5", "", with(5, 50, 100, 150, 0.6f) },
        { "fps=5&&&bitrate=200&", "", with(5, 50, 100, 200, 0.6f) },
        { "fps=5=6", "", kDefaults },
        { "fps==5", "", with(5, 50, 100, 150, 0.6f) }, // a run of "=" counts as one
        { "fps=5&fps=25", "", with(25, 50, 100, 150, 0.6f) },
        { "FPS=5&Fps=6&fps =7", "", kDefaults }, // keys compare exactly
        { "fps=12abc", "", with(12, 50, 100, 150, 0.6f) },
        { "fps=abc", "", kDefaults },
        { "fps= +7", "", with(7, 50, 100, 150, 0.6f) },
        { "fps=99999999999999999999", "", kDefaults },
        { "streamId=a&streamId=b", "b", kDefaults },
        { "streamId=", "", kDefaults },
        { "color=red&streamId=x", "x", kDefaults },
        { "streamId=a/b?c", "a/b?c", kDefaults },
    };
    for (const Case& c : cases) {
        const auto request = parseStreamName(c.streamName);
        EXPECT_EQ(request.streamId, c.streamId) << c.streamName;
        const EncodingParameters got = sessionParameters(request.parameters);
        EXPECT_EQ(got.fps, c.expected.fps) << c.streamName;
        EXPECT_EQ(got.keymin, c.expected.keymin) << c.streamName;
        EXPECT_EQ(got.keymax, c.expected.keymax) << c.streamName;
        EXPECT_EQ(got.bitrate, c.expected.bitrate) << c.streamName;
        EXPECT_FLOAT_EQ(got.qcomp, c.expected.qcomp) << c.streamName;
    }
}

TEST(StreamNameTest, LongStreamIdentifiersAreCutTo42Characters)
{
    const std::string id42(42, 'x');
    EXPECT_EQ(parseStreamName("streamId=" + id42).streamId, id42);
    EXPECT_EQ(parseStreamName("streamId=" + id42 + "yz&fps=5").streamId, id42);
    EXPECT_EQ(parseStreamName("streamId=" + std::string(5000, 'q')).streamId.size(), 42u);
}

TEST(StreamNameTest, NumbersReadLikeAtoiHeldAtTheIntRange)
{
    const struct {
        std::string_view name;
        int fps;
        int bitrate;
    } cases[] = {
        { "fps=  42&bitrate=\t-42x", 42, -42 },
        { "fps=+7&bitrate=- 7", 7, 0 },
        { "fps=2147483648&bitrate=-2147483649", INT_MAX, INT_MIN },
        // Not cut to 32 bits: 4294967297 would read as 1.
        { "fps=4294967297&bitrate=-99999999999999999999999", INT_MAX, INT_MIN },
    };
    for (const auto& c : cases) {
        const auto p = parseStreamName(c.name).parameters;
        EXPECT_EQ(p.fps, c.fps) << c.name;
        EXPECT_EQ(p.bitrate, c.bitrate) << c.name;
    }
}

TEST(StreamNameTest, RtspPortTextGivesAPortAnd554ForZeroOrText)
{
    const struct {
        std::string_view text;
        unsigned port;
    } cases[] = {
        { "2134", 2134 },
        { "0", 554 },
        { "", 554 },
        { "rtsp", 554 },
        { "8554abc", 8554 },
        { "65535", 65535 },
        { "65536", 554 },
        { "70000", 4464 },
        { "-1", 65535 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(streaming::rtspPortFromText(c.text), c.port) << c.text;
}

} // namespace
