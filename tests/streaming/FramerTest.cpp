// The framer against the real encoder library and a synthetic scene in the
// frame store: the order and form of the units, pacing and presentation
// times, the delivery counter, key frames on request, and its waits.

#include "streaming/H264OnDemand.h"
#include "streaming/myH264Framer.h"
#include "tests/streaming/StreamingTestSupport.h"
#include "tests/support/ScratchFolder.h"

#include "cipher/Base64.h"

#include <gtest/gtest.h>

#include <fstream>

namespace {

using namespace std::chrono_literals;
using sentrel::testing::frameLock;
using sentrel::testing::SyntheticScene;
using streaming::EncodingParameters;
using streaming::myH264Framer;

// One unit as the framer delivered it. deliveredAt is taken on the steady clock right after the
// call returns and is used only to measure pacing gaps.
struct Unit {
    std::vector<std::uint8_t> bytes;
    myH264Framer::Delivery delivery;
    std::chrono::steady_clock::time_point deliveredAt;
};

// The sink resizes unit.bytes to the size the framer asks for and hands back that storage, so the
// framer writes the unit straight into it. When no delivery comes, the failure is recorded but the
// unit is still returned with a default delivery.
Unit nextUnit(myH264Framer& framer)
{
    Unit unit;
    const auto delivery = framer.doGetNextFrame([&unit](std::size_t bytes) {
        unit.bytes.resize(bytes);
        return unit.bytes.data();
    });
    EXPECT_TRUE(delivery.has_value());
    if (delivery)
        unit.delivery = *delivery;
    unit.deliveredAt = std::chrono::steady_clock::now();
    return unit;
}

int nalType(const Unit& unit)
{
    // The low five bits of the first byte are the H.264 NAL unit type. For example 0x67 & 0x1f =
    // 7, a sequence parameter set. An empty unit gives -1.
    return unit.bytes.empty() ? -1 : unit.bytes[0] & 0x1f;
}

EncodingParameters withFps(int fps)
{
    EncodingParameters p;
    p.fps = fps;
    return p;
}

// The units as an H.264 byte stream, for ffprobe.
std::filesystem::path writeStream(
    const std::filesystem::path& folder, const std::string& name, const std::vector<const Unit*>& units)
{
    const auto path = folder / name;
    std::ofstream out(path, std::ios::binary);
    for (const Unit* unit : units) {
        // Each unit is prefixed with the four-byte start code 00 00 00 01, because delivered units
        // begin directly with their NAL header.
        out.write("\0\0\0\1", 4);
        out.write(reinterpret_cast<const char*>(unit->bytes.data()), static_cast<std::streamsize>(unit->bytes.size()));
    }
    return path;
}

// Decoded frames and key frames ffprobe finds in a raw H.264 stream.
std::pair<int, int> decodedFrames(const std::filesystem::path& file)
{
    // ffprobe prints one line per decoded frame, "1" for a key frame and "0" otherwise. Standard
    // error is merged into the output, so any other non-empty line is a decoder complaint and
    // fails the test.
    const auto result = sentrel::testing::runCommand(
        "ffprobe -v error -f h264 -show_entries frame=key_frame -of csv=p=0 '" + file.string() + "' 2>&1");
    int frames = 0;
    int keys = 0;
    std::size_t start = 0;
    while (start < result.output.size()) {
        auto end = result.output.find('\n', start);
        // Handles a last line that has no trailing newline.
        if (end == std::string::npos)
            end = result.output.size();
        const std::string line = result.output.substr(start, end - start);
        if (line == "1" || line == "0") {
            ++frames;
            keys += line == "1";
        } else if (!line.empty()) {
            ADD_FAILURE() << "ffprobe: " << line;
        }
        start = end + 1;
    }
    return { frames, keys };
}

class FramerTest : public ::testing::Test {
protected:
    // Every test in this fixture first waits until the scene has put a picture in the frame store,
    // so the framer does not sit waiting for one.
    void SetUp() override { scene_.waitForPicture(); }
    SyntheticScene scene_;
};

TEST_F(FramerTest, SendsParameterSetsThenPicturesWithPriorityBits)
{
    auto framer = myH264Framer::createNew(frameLock(), withFps(30));
    std::vector<Unit> units;
    for (int i = 0; i < 8; ++i)
        units.push_back(nextUnit(*framer));

    // The expected order is SPS (7), PPS (8), an IDR picture (5), then non-IDR slices (1).
    EXPECT_EQ(nalType(units[0]), 7);
    EXPECT_EQ(nalType(units[1]), 8);
    EXPECT_EQ(nalType(units[2]), 5);
    for (std::size_t i = 3; i < units.size(); ++i)
        EXPECT_EQ(nalType(units[i]), 1) << i;
    for (const Unit& unit : units) {
        ASSERT_FALSE(unit.bytes.empty());
        // 0x60 masks the two nal_ref_idc bits. Both set means priority 3 on every unit, parameter
        // sets included.
        EXPECT_EQ(unit.bytes[0] & 0x60, 0x60);
        // The reported size must equal the number of bytes the sink was asked for.
        EXPECT_EQ(unit.delivery.frameSize, unit.bytes.size());
    }

    // The session description announces the very parameter sets the stream has.
    sentrel::testing::initGStreamer();
    // The factory uses the same fps, so its description must carry the same SPS and PPS,
    // base64-encoded and joined by a comma.
    const auto factory = streaming::H264OnDemand::createNew(frameLock(), withFps(30), "", false, {});
    const std::string sprop = streaming::H264OnDemand::of(factory.get())->spropParameterSets();
    const std::string expected = cipher::base64Encode(std::string(units[0].bytes.begin(), units[0].bytes.end())) + ","
        + cipher::base64Encode(std::string(units[1].bytes.begin(), units[1].bytes.end()));
    EXPECT_EQ(sprop, expected);
    EXPECT_NE(sprop, streaming::kFallbackParameterSets);

    sentrel::testing::ScratchFolder folder;
    std::vector<const Unit*> all;
    for (const Unit& unit : units)
        all.push_back(&unit);
    // Eight units are two parameter sets and six pictures, so ffprobe should decode 6 frames, of
    // which 1 is a key frame.
    EXPECT_EQ(decodedFrames(writeStream(folder.path(), "all.h264", all)), std::make_pair(6, 1));
}

TEST_F(FramerTest, PacesUnitsAndStampsThemFromTheThird)
{
    auto framer = myH264Framer::createNew(frameLock(), withFps(10));
    std::vector<Unit> units;
    // Taken on the system clock in milliseconds, because presentation times are compared against
    // wall-clock time.
    std::vector<std::int64_t> requestedAt; // wall clock
    for (int i = 0; i < 7; ++i) {
        requestedAt.push_back(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
        units.push_back(nextUnit(*framer));
    }
    // SPS, PPS and the first IDR all carry presentation time 0.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(units[i].delivery.presentationTimeMs, 0) << i;
    // From the third unit on, at least one frame interval apart.
    for (std::size_t i = 3; i < units.size(); ++i) {
        const auto gap
            = std::chrono::duration_cast<std::chrono::milliseconds>(units[i].deliveredAt - units[i - 1].deliveredAt);
        // At 10 fps the interval is 100 ms. The bound of 99 allows for duration_cast truncating to
        // whole milliseconds.
        EXPECT_GE(gap.count(), 99) << i;
    }
    // A unit is stamped when it is taken from the queue, before the wait
    // for its turn: the fourth carries the wall-clock time since the third.
    for (std::size_t i = 3; i < units.size(); ++i) {
        // The 200 ms tolerance absorbs scheduling jitter between the request time and the stamp.
        EXPECT_NEAR(units[i].delivery.presentationTimeMs, requestedAt[i] - requestedAt[2], 200) << i;
        EXPECT_GT(units[i].delivery.presentationTimeMs, units[i - 1].delivery.presentationTimeMs) << i;
    }
}

TEST_F(FramerTest, DeliveryCounterCyclesFiveToSixteen)
{
    auto framer = myH264Framer::createNew(frameLock(), withFps(30));
    std::vector<std::uint32_t> counters;
    std::int64_t lastTime = -1;
    for (int i = 0; i < 30; ++i) {
        const Unit unit = nextUnit(*framer);
        // The counter is read after each delivery.
        counters.push_back(framer->deliveryCounter());
        if (i >= 3) {
            EXPECT_GT(unit.delivery.presentationTimeMs, lastTime) << i;
            lastTime = unit.delivery.presentationTimeMs;
        }
    }
    std::vector<std::uint32_t> expected;
    for (std::uint32_t c = 1; c <= 16; ++c)
        expected.push_back(c);
    while (expected.size() < 30)
        expected.push_back(expected[expected.size() - 12]);
    EXPECT_EQ(counters, expected);
    EXPECT_EQ(counters[16], 5u);
}

TEST_F(FramerTest, KeyFrameRequestSendsAKeyFrameNextThatAJoiningDecoderStartsWith)
{
    EncodingParameters parameters = withFps(30);
    // keymin and keymax are far above the 16 units pulled here, so any second IDR can only come
    // from the request.
    parameters.keymin = 250;
    parameters.keymax = 300; // no scheduled key frame within the test
    auto framer = myH264Framer::createNew(frameLock(), parameters);
    std::vector<Unit> units;
    // A request during the opening units is not needed: the stream starts
    // with a key frame anyway.
    framer->requestKeyFrame();
    for (int i = 0; i < 10; ++i)
        units.push_back(nextUnit(*framer));
    framer->requestKeyFrame();
    for (int i = 0; i < 6; ++i)
        units.push_back(nextUnit(*framer));

    std::vector<int> types;
    for (const Unit& unit : units)
        types.push_back(nalType(unit));
    // That is SPS, PPS and IDR, seven P slices, then the requested IDR at index 10 followed by
    // five P slices.
    const std::vector<int> expected = { 7, 8, 5, 1, 1, 1, 1, 1, 1, 1, 5, 1, 1, 1, 1, 1 };
    EXPECT_EQ(types, expected);

    sentrel::testing::ScratchFolder folder;
    // The whole stream decodes: clients that watched before the key frame
    // lose nothing they need.
    std::vector<const Unit*> all;
    for (const Unit& unit : units)
        all.push_back(&unit);
    // Fourteen pictures decode, two of them key frames.
    EXPECT_EQ(decodedFrames(writeStream(folder.path(), "all.h264", all)), std::make_pair(14, 2));
    // A decoder that joins with the parameter sets of the description
    // starts at the requested key frame.
    std::vector<const Unit*> joined = { &units[0], &units[1] };
    for (std::size_t i = 10; i < units.size(); ++i)
        joined.push_back(&units[i]);
    EXPECT_EQ(decodedFrames(writeStream(folder.path(), "joined.h264", joined)), std::make_pair(6, 1));
}

TEST(FramerWaitTest, WaitsForAPictureUntilStoppedOrCancelled)
{
    {
        // A precondition of this test: the frame store must hold no picture. It is checked under
        // the frame lock.
        std::lock_guard lock(frameLock());
        ASSERT_EQ(FrameStore::instance()->currentImage, nullptr);
    }
    auto framer = myH264Framer::createNew(frameLock(), withFps(10));
    std::vector<std::uint8_t> buffer;
    const auto sink = [&buffer](std::size_t bytes) {
        buffer.resize(bytes);
        return buffer.data();
    };

    std::atomic<bool> stop { false };
    std::thread stopper([&stop] {
        std::this_thread::sleep_for(300ms);
        stop = true;
    });
    const auto start = std::chrono::steady_clock::now();
    // The predicate is polled while the framer waits. Once it turns true the call gives up with no
    // value, after about 300 ms (290 allows for timer slack).
    EXPECT_FALSE(framer->doGetNextFrame(sink, [&stop] { return stop.load(); }).has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 290ms);
    stopper.join();
    // Nothing was delivered, so the counter stays at 0.
    EXPECT_EQ(framer->deliveryCounter(), 0u);

    std::thread canceller([&framer] {
        std::this_thread::sleep_for(200ms);
        // cancel(), called from another thread, ends a wait that has no stop predicate.
        framer->cancel();
    });
    EXPECT_FALSE(framer->doGetNextFrame(sink).has_value());
    canceller.join();

    // Once a picture exists the same framer starts streaming.
    SyntheticScene scene;
    scene.waitForPicture();
    auto fresh = myH264Framer::createNew(frameLock(), withFps(10));
    const auto delivery = fresh->doGetNextFrame(sink);
    ASSERT_TRUE(delivery.has_value());
    // The first unit of a new stream is the SPS.
    EXPECT_EQ(delivery->nalType, 7);
}

TEST(EncoderKeyFrameTest, RequestNeedsAnOpenEncoderWithSlotOutput)
{
    // Both a null context and a zero-initialised one are refused with 0.
    EXPECT_EQ(encoderRequestKeyFrame(nullptr), 0);
    EncoderContext closed {};
    EXPECT_EQ(encoderRequestKeyFrame(&closed), 0);

    sentrel::testing::ScratchFolder folder;
    encoder::EncoderSettings settings = streaming::liveEncoderSettings(320, 240, withFps(10));
    settings.fileName = (folder.path() / "clip.mp4").string();
    auto file = encoder::EncoderSession::open(settings);
    ASSERT_TRUE(file);
    // The session writes to a file, not to slots, so a key-frame request on it also returns 0.
    ASSERT_EQ(file->output(), kEncoderOutputFile);
    EXPECT_EQ(encoderRequestKeyFrame(&file->context()), 0);
}

} // namespace
