// The camera modules image.cgi.so and video.cgi.so, loaded and called
// through runCGI as the HTTP server does, on a socketpair, with a frame
// store the test fills at the capture loop's pace.

#include "camera_cgi/MjpegStream.h"
#include "http/CgiInterface.h"
#include "platform/Event.h"
#include "platform/Module.h"
#include "tests/camera_cgi/CameraCgiTestSupport.h"
#include "tests/support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>

namespace {

using namespace std::chrono_literals;
using sentrel::testing::Connection;
using sentrel::testing::parseAnswer;
using sentrel::testing::parseParts;
using sentrel::testing::TestFrames;
using sentrel::testing::waitUntil;
using Parameters = std::map<std::string, std::string>;

// Loads one camera module and calls its runCGI the way the HTTP server does.
class CameraModule {
public:
    explicit CameraModule(const char* path)
        : module_(platform::Module::load(path))
    {
        // A load failure is recorded without ending the test; runCgi_ then stays null and run()
        // fails the test.
        EXPECT_TRUE(module_.ok()) << path;
        if (module_.ok())
            runCgi_ = module_.value().function<RunCgiFunction>(kRunCgiSymbol);
        EXPECT_NE(runCgi_, nullptr) << path;
    }

    void run(int socket, TestFrames& frames, const Parameters& parameters, platform::Event& stop, bool withStore = true)
    {
        // Because ASSERT returns from this void method, a module that failed to load is never
        // called.
        ASSERT_NE(runCgi_, nullptr);
        // Without `withStore` the module gets a null frame store, the case the snapshot answers
        // with 503.
        runCgi_(socket, &frames.frameLock, parameters, withStore ? &frames.store : nullptr, &stop, "", "serial");
    }

    // Runs the module on a thread of its own; the future is ready when
    // runCGI returned.
    std::future<void> start(int socket, TestFrames& frames, const Parameters& parameters, platform::Event& stop)
    {
        // Copies `socket` and `parameters` but refers to `frames` and `stop`, which must outlive
        // the call; the returned future's destructor waits for the run, so dropping it blocks.
        return std::async(std::launch::async, [=, this, &frames, &stop] { run(socket, frames, parameters, stop); });
    }

private:
    platform::Result<platform::Module> module_;
    RunCgiFunction* runCgi_ = nullptr;
};

// Both modules are loaded once per test and share one frame store and one stop event.
struct Modules : testing::Test {
    CameraModule image { IMAGE_MODULE };
    CameraModule video { VIDEO_MODULE };
    TestFrames frames;
    // Manual reset: once set, the event stays set until reset, which is why FpsLowersTheRate
    // resets it before each case.
    platform::Event stop { platform::ResetMode::Manual, platform::InitialState::NonSignalled };
};

// Checks the head of a stream answer and returns its body, or an empty body when the answer has no
// complete head.
std::string bodyOfStream(const std::string& received)
{
    auto answer = parseAnswer(received);
    EXPECT_TRUE(answer) << received.substr(0, 200);
    if (!answer)
        return {};
    EXPECT_EQ(answer->statusLine, "HTTP/1.0 200 OK");
    EXPECT_EQ(
        answer->fields["Content-Type"], "multipart/x-mixed-replace; boundary=" + std::string(camera_cgi::kBoundary));
    return answer->body;
}

// The parts' frame numbers, checked to be frames the test made.
std::vector<int> frameNumbers(const std::vector<std::string>& parts)
{
    std::vector<int> numbers;
    for (const std::string& part : parts) {
        // Reads the number after the fixed prefix of frameBytes; rebuilding the bytes from it
        // checks that the whole part is one of the test's frames.
        const int n = std::atoi(part.c_str() + std::strlen("\xff\xd8 frame "));
        EXPECT_EQ(part, TestFrames::frameBytes(n));
        numbers.push_back(n);
    }
    return numbers;
}

TEST_F(Modules, SnapshotIsExactlyTheNewestFrameOr503)
{
    struct Case {
        const char* what;
        std::vector<std::string> frames;
        bool withStore;
        std::string status;
    };
    // 70000 bytes, more than one 16384-byte recv in Connection::read takes, so the answer arrives
    // in pieces.
    const std::string big(70000, '\x5a');
    const Case cases[] = {
        { "three frames", { "first", "second", "\xff\xd8 newest \0 with a NUL \xff\xd9" }, true, "HTTP/1.0 200 OK" },
        { "a large frame", { "small", big }, true, "HTTP/1.0 200 OK" },
        { "no frame yet", {}, true, "HTTP/1.0 503 Service Unavailable" },
        { "no frame store", {}, false, "HTTP/1.0 503 Service Unavailable" },
        { "an empty newest record", { "older", "" }, true, "HTTP/1.0 503 Service Unavailable" },
    };
    for (const Case& c : cases) {
        TestFrames store;
        for (const std::string& f : c.frames)
            store.add(f);
        Connection connection;
        // Read on another thread while the module writes, so a large answer cannot stall on a full
        // socket buffer.
        auto done = std::async(std::launch::async, [&] { return connection.read(5s); });
        image.run(connection.server.get(), store, {}, stop, c.withStore);
        // Closing the server end gives the reader end-of-file, so it returns at once instead of
        // after 5 s.
        connection.server.reset();
        auto answer = parseAnswer(done.get());
        ASSERT_TRUE(answer) << c.what;
        EXPECT_EQ(answer->statusLine, c.status) << c.what;
        // Content-Length must match the body exactly, for the 503 answers too.
        EXPECT_EQ(answer->fields["Content-Length"], std::to_string(answer->body.size())) << c.what;
        EXPECT_EQ(answer->fields["Connection"], "close") << c.what;
        if (c.status == "HTTP/1.0 200 OK") {
            EXPECT_EQ(answer->fields["Content-Type"], "image/jpeg") << c.what;
            EXPECT_EQ(answer->body, c.frames.back()) << c.what;
        } else {
            EXPECT_EQ(answer->fields["Content-Type"], "text/plain; charset=utf-8") << c.what;
            EXPECT_FALSE(answer->body.empty()) << c.what;
        }
    }
}

TEST_F(Modules, StatusLineTellsTheFrameAgeAndTheLastUpload)
{
    frames.add("frame");
    {
        std::lock_guard lock(frames.frameLock);
        frames.store.lastUpload.unixTime = 1781358001; // 2026-06-13 13:40:01 UTC
        frames.store.lastUpload.succeeded = false;
        std::strcpy(frames.store.lastUpload.detail, "HTTP 500");
    }
    Connection connection;
    image.run(connection.server.get(), frames, { { "status", "1" } }, stop);
    connection.server.reset();
    auto answer = parseAnswer(connection.read(5s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.0 200 OK");
    // The frame was added just before, so the reported age begins with 0.
    EXPECT_NE(answer->body.find("Newest frame 0."), std::string::npos) << answer->body;
    EXPECT_NE(answer->body.find("Last clip upload: failed 2026-06-13 13:40:01 UTC (HTTP 500)."), std::string::npos)
        << answer->body;
}

// Each new frame is sent once, in order, and nothing is sent again while
// no new frame comes; the stop event ends the stream at once.
TEST_F(Modules, StreamSendsEachNewFrameOnceAndEndsAtTheStopEvent)
{
    // Frame 0 is there before the stream starts; the checks below need only the fed frames 1 to
    // 15, with at most two missed.
    frames.add(TestFrames::frameBytes(0));
    Connection connection;
    auto streaming = video.start(connection.server.get(), frames, {}, stop);
    frames.feed(15);
    ASSERT_TRUE(waitUntil([&] { return frames.fed(); }, 5s));
    // fed() turns true one period after frame 15 was added; during this read no frame comes, so
    // any repeated part would show up.
    std::string received = connection.read(700ms); // no new frame in this time

    const auto stopped = std::chrono::steady_clock::now();
    stop.set();
    ASSERT_EQ(streaming.wait_for(2s), std::future_status::ready);
    // Stopping must take less than 250 ms, well under the two seconds allowed above.
    EXPECT_LT(std::chrono::steady_clock::now() - stopped, 250ms);
    connection.server.reset();
    received += connection.read(1s);

    const auto parts = parseParts(bodyOfStream(received), camera_cgi::kBoundary);
    EXPECT_TRUE(parts.wellFormed);
    const std::vector<int> numbers = frameNumbers(parts.bodies);
    ASSERT_FALSE(numbers.empty());
    EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
    // With the numbers sorted, two equal neighbours are the only way a frame could appear twice.
    EXPECT_EQ(std::adjacent_find(numbers.begin(), numbers.end()), numbers.end()) << "a frame was sent twice";
    EXPECT_EQ(numbers.back(), 15);
    // A busy machine may delay the stream past a frame now and then.
    EXPECT_GE(numbers.size(), 13u) << "frames were skipped at the camera's own rate";
}

TEST_F(Modules, FpsLowersTheRate)
{
    struct Case {
        const char* fps;
        std::size_t least, most; // parts of 20 frames that come 100 ms apart
    };
    // 20 frames at 10 a second take about 2 s, so fps 5 should pass about 10 parts and fps 2 about
    // 4; the ranges allow for timing.
    const Case cases[] = { { "10", 18, 20 }, { "5", 8, 12 }, { "2", 3, 6 } };
    for (const Case& c : cases) {
        TestFrames feed;
        // The previous case set the stop event.
        stop.reset();
        Connection connection;
        auto streaming = video.start(connection.server.get(), feed, { { "fps", c.fps } }, stop);
        feed.feed(20);
        std::string received;
        // Reads while the frames come, so the socket buffer never fills and holds the module back.
        while (!feed.fed())
            received += connection.read(100ms);
        // Extra time for the parts the lowered rate sends after the last frame.
        received += connection.read(300ms);
        stop.set();
        ASSERT_EQ(streaming.wait_for(2s), std::future_status::ready) << c.fps;
        received += connection.read(200ms);
        const auto parts = parseParts(bodyOfStream(received), camera_cgi::kBoundary);
        EXPECT_TRUE(parts.wellFormed) << c.fps;
        EXPECT_GE(parts.bodies.size(), c.least) << "fps=" << c.fps;
        EXPECT_LE(parts.bodies.size(), c.most) << "fps=" << c.fps;
    }
}

TEST_F(Modules, BadFpsIsRefusedWith400)
{
    frames.add("frame");
    // Zero, values above ten, a sign, spaces, trailing text, an empty value and an overflowing
    // number must all be refused.
    for (const char* fps : { "0", "11", "-1", "abc", "", "5x", " 5", "+5", "99999999999" }) {
        Connection connection;
        auto streaming = video.start(connection.server.get(), frames, { { "fps", fps } }, stop);
        // The module returns by itself, without the stop event, once it has refused.
        ASSERT_EQ(streaming.wait_for(2s), std::future_status::ready) << fps;
        connection.server.reset();
        auto answer = parseAnswer(connection.read(2s));
        ASSERT_TRUE(answer) << fps;
        EXPECT_EQ(answer->statusLine, "HTTP/1.0 400 Bad Request") << "fps=" << fps;
        EXPECT_EQ(answer->fields["Content-Length"], std::to_string(answer->body.size()));
    }
}

TEST_F(Modules, AVanishedClientEndsTheStream)
{
    // The frames keep coming for about ten seconds, so only the lost client can end the stream.
    frames.feed(100);
    Connection connection;
    auto streaming = video.start(connection.server.get(), frames, {}, stop);
    EXPECT_FALSE(connection.read(300ms).empty());
    // With the client end closed, the module's next write fails, and it must return within a
    // second.
    connection.client.reset();
    EXPECT_EQ(streaming.wait_for(1s), std::future_status::ready) << "the stream went on without its client";
}

TEST_F(Modules, TheNinthStreamIs503UntilAPlaceIsFree)
{
    frames.feed(200);
    std::vector<std::unique_ptr<Connection>> connections;
    std::vector<std::future<void>> streams;
    for (int i = 0; i < camera_cgi::kMaxStreams; ++i) {
        connections.push_back(std::make_unique<Connection>());
        streams.push_back(video.start(connections.back()->server.get(), frames, {}, stop));
        // Each stream must answer 200 before the next one starts, so all kMaxStreams places are
        // taken when the ninth comes.
        const std::string head = connections.back()->read(300ms);
        ASSERT_EQ(head.rfind("HTTP/1.0 200 OK", 0), 0u) << "stream " << i + 1;
    }

    Connection ninth;
    auto refused = video.start(ninth.server.get(), frames, {}, stop);
    // The refused request returns by itself, with no stop event.
    ASSERT_EQ(refused.wait_for(2s), std::future_status::ready);
    ninth.server.reset();
    auto answer = parseAnswer(ninth.read(1s));
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->statusLine, "HTTP/1.0 503 Service Unavailable");

    // A client that leaves frees its place.
    connections.front()->client.reset();
    // The first stream must end, freeing its place, before another request is made.
    ASSERT_EQ(streams.front().wait_for(2s), std::future_status::ready);
    Connection next;
    auto accepted = video.start(next.server.get(), frames, {}, stop);
    EXPECT_EQ(next.read(300ms).rfind("HTTP/1.0 200 OK", 0), 0u);

    // Ends the streams still running, the one accepted last among them.
    stop.set();
    for (auto& s : streams)
        EXPECT_EQ(s.wait_for(2s), std::future_status::ready);
    EXPECT_EQ(accepted.wait_for(2s), std::future_status::ready);
}

} // namespace
