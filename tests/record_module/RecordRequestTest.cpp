// Clip requests: the refusals and their conditions, the answer before the
// wait, the clip window and its rate.

#include "record_module/RecordRequest.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "platform/UniqueFd.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <new>
#include <thread>

#include <sys/socket.h>

namespace {

using namespace std::chrono_literals;
using Params = std::map<std::string, std::string>;
using record_module::recordResponse;

JpegFrame* frameAt(std::uint32_t timestamp)
{
    auto* frame = new JpegFrame;
    frame->data = new unsigned char[3] { 0xFF, 0xD8, static_cast<unsigned char>(timestamp) };
    frame->size = 3;
    frame->timestamp = timestamp;
    return frame;
}

// A pre-buffer of `count` frames, 100 ms apart, the newest stamped now.
struct Store {
    explicit Store(int count = 1200)
    {
        const std::uint32_t now = platform::getTickCount();
        for (int i = count - 1; i >= 0; --i)
            store.preBuffer.push_back(frameAt(now - static_cast<std::uint32_t>(i) * 100));
    }
    ~Store()
    {
        for (JpegFrame* f : store.preBuffer)
            delete f;
    }
    FrameStore store;
};

struct Recorded {
    std::size_t frames = 0;
    std::string token;
    std::string link;
    float rate = 0;
    std::uint32_t firstStamp = 0;
    std::uint32_t calledAt = 0;
};

class RecordRequestTest : public ::testing::Test {
protected:
    RecordRequestTest()
    {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_.reset(fds[0]);
        client_.reset(fds[1]);
        timeval tv { 10, 0 };
        ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }

    // Runs the request; returns the answer once the call is over.
    std::string run(const Params& params, FrameStore* store, const std::string& link = "https://up.example")
    {
        record_module::handleRecordRequest(server_.get(), frameLock_, params, store, stopEvent_, link, recorder());
        server_.reset();
        return readAll();
    }

    // Runs the request on a thread of its own and gives its answer; a request
    // that was accepted and waits for its clip's future part is then stopped,
    // so no row holds the test for the length of a clip.
    std::string runAndStop(const Params& params, FrameStore* store, const std::string& link)
    {
        std::thread request([&] {
            record_module::handleRecordRequest(server_.get(), frameLock_, params, store, stopEvent_, link, recorder());
        });
        std::string answer;
        char buffer[512];
        for (ssize_t n; !answerComplete(answer) && (n = ::recv(client_.get(), buffer, sizeof buffer, 0)) > 0;)
            answer.append(buffer, static_cast<std::size_t>(n));
        stopEvent_.set();
        request.join();
        stopEvent_.reset();
        server_.reset();
        return answer;
    }

    static bool answerComplete(const std::string& answer)
    {
        const auto headEnd = answer.find("\r\n\r\n");
        const auto lengthAt = answer.find("Content-Length: ");
        return headEnd != std::string::npos && lengthAt != std::string::npos
            && answer.size() >= headEnd + 4 + std::stoul(answer.substr(lengthAt + 16));
    }

    // Whether another thread can take the frame lock (the lock is
    // recursive: its owner could always take it again).
    bool lockIsFree()
    {
        return std::async(std::launch::async, [this] {
            const bool taken = frameLock_.try_lock();
            if (taken)
                frameLock_.unlock();
            return taken;
        }).get();
    }

    record_module::ClipRecorderCall recorder()
    {
        return [this](record_module::ClipCopy clip, const std::string& token, const std::string& link, float rate) {
            std::lock_guard lock(recordedMutex_);
            recorded_ = Recorded { clip.size(), token, link, rate, clip.empty() ? 0 : clip.front()->timestamp,
                platform::getTickCount() };
            called_ = true;
        };
    }

    std::string readAll()
    {
        std::string out;
        char buffer[512];
        for (ssize_t n; (n = ::recv(client_.get(), buffer, sizeof buffer, 0)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
        return out;
    }

    platform::UniqueFd server_;
    platform::UniqueFd client_;
    platform::Mutex frameLock_;
    platform::Event stopEvent_ { platform::ResetMode::Manual, platform::InitialState::NonSignalled };
    std::mutex recordedMutex_;
    Recorded recorded_;
    bool called_ = false;
};

TEST_F(RecordRequestTest, RefusalsAndTheirConditions)
{
    struct Case {
        Params params;
        std::string link;
        bool store;
        bool emptyBuffer;
        std::string body;
    };
    const Case kCases[] = {
        { { { "length", "3" }, { "preOffset", "3" }, { "token", "t" } }, "", true, false, "ERROR_RECORD_FAILURE" },
        { { { "length", "3" }, { "token", "t" } }, "https://up", false, false, "ERROR_RECORD_FAILURE" },
        { { { "length", "3" }, { "token", "t" } }, "https://up", true, true, "ERROR_RECORD_FAILURE" },
        { { { "length", "3" }, { "preOffset", "3" } }, "https://up", true, false, "ERROR_INVALID_REQUEST" },
        { { { "length", "3" }, { "token", "" } }, "https://up", true, false, "ERROR_INVALID_REQUEST" },
        { { { "length", "0" }, { "token", "t" } }, "https://up", true, false, "ERROR_INVALID_REQUEST" },
        { { { "token", "t" } }, "https://up", true, false, "ERROR_INVALID_REQUEST" },
        { { { "length", "abc" }, { "token", "t" } }, "https://up", true, false, "ERROR_INVALID_REQUEST" },
        { { { "length", "121" }, { "token", "t" } }, "https://up", true, false, "ERROR_INVALID_REC_TIME" },
        // The empty link is refused before the parameters are looked at.
        { { { "length", "121" } }, "", true, false, "ERROR_RECORD_FAILURE" },
        // Numbers beyond the range are held at its limit, not cut to 32 bits
        // (4294967297 would read as 1).
        { { { "length", "4294967297" }, { "token", "t" } }, "https://up", true, false, "ERROR_INVALID_REC_TIME" },
        { { { "length", "99999999999999999999999" }, { "token", "t" } }, "https://up", true, false,
            "ERROR_INVALID_REC_TIME" },
        // A clip that would end more than ten minutes from now is refused
        // rather than holding the connection's thread until then.
        { { { "length", "30" }, { "preOffset", "-571" }, { "token", "t" } }, "https://up", true, false,
            "ERROR_INVALID_REC_TIME" },
        { { { "length", "120" }, { "preOffset", "-481" }, { "token", "t" } }, "https://up", true, false,
            "ERROR_INVALID_REC_TIME" },
        { { { "length", "1" }, { "preOffset", "-4294967296" }, { "token", "t" } }, "https://up", true, false,
            "ERROR_INVALID_REC_TIME" },
        { { { "length", "120" }, { "preOffset", "-9223372036854775808" }, { "token", "t" } }, "https://up", true, false,
            "ERROR_INVALID_REC_TIME" },
        { { { "length", "120" }, { "preOffset", "-99999999999999999999999" }, { "token", "t" } }, "https://up", true,
            false, "ERROR_INVALID_REC_TIME" },
        // Exactly ten minutes is accepted (and then stopped while it waits).
        { { { "length", "120" }, { "preOffset", "-480" }, { "token", "t" } }, "https://up", true, false, "SUCCESS" },
    };
    for (const auto& c : kCases) {
        called_ = false;
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_.reset(fds[0]);
        client_.reset(fds[1]);
        timeval tv { 10, 0 };
        ::setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        Store store(c.emptyBuffer ? 0 : 50);
        const std::string what = c.params.count("preOffset") ? c.params.at("preOffset") : c.body;
        EXPECT_EQ(runAndStop(c.params, c.store ? &store.store : nullptr, c.link), recordResponse(c.body)) << what;
        EXPECT_FALSE(called_) << what;
        EXPECT_TRUE(lockIsFree()) << what;
    }
}

TEST_F(RecordRequestTest, ResponseHeadIsExact)
{
    EXPECT_EQ(recordResponse("SUCCESS"),
        "HTTP/1.0 200 OK\r\nCache-Control: no-cache\r\nPragma: no-cache\r\n"
        "Connection: close\r\nContent-Type: text/plain\r\nContent-Length: 7\r\n\r\n"
        "SUCCESS");
}

TEST_F(RecordRequestTest, StopEventEndsTheWaitForTheLock)
{
    Store store(50);
    std::promise<void> held, release;
    std::thread holder([&] {
        std::lock_guard lock(frameLock_);
        held.set_value();
        release.get_future().wait();
    });
    held.get_future().wait();
    stopEvent_.set();
    EXPECT_EQ(run({ { "length", "3" }, { "token", "t" } }, &store.store), recordResponse("ERROR_RECORD_FAILURE"));
    release.set_value();
    holder.join();
}

TEST_F(RecordRequestTest, PastClipIsRecordedAtOnce)
{
    Store store; // 120 s of frames at 10 per second
    EXPECT_EQ(run({ { "length", "3" }, { "preOffset", "5" }, { "token", "tok" }, { "fps", "x" } }, &store.store),
        recordResponse("SUCCESS"));
    ASSERT_TRUE(called_);
    // preOffset above length: preOffset whole seconds plus the current one.
    EXPECT_GE(recorded_.frames, 50u);
    EXPECT_LE(recorded_.frames, 61u);
    EXPECT_EQ(recorded_.token, "tok");
    EXPECT_EQ(recorded_.link, "https://up.example");
    EXPECT_GE(recorded_.rate, 9);
    EXPECT_LE(recorded_.rate, 12);
    EXPECT_EQ(recorded_.rate, std::floor(recorded_.rate));
}

TEST_F(RecordRequestTest, AnswersBeforeWaitingForTheFuturePart)
{
    Store store;
    const std::uint32_t start = platform::getTickCount();
    std::thread request([&] {
        record_module::handleRecordRequest(server_.get(), frameLock_,
            { { "length", "2" }, { "preOffset", "1" }, { "token", "t" } }, &store.store, stopEvent_,
            "https://up.example", recorder());
    });
    std::string answer(recordResponse("SUCCESS").size(), '\0');
    ASSERT_EQ(::recv(client_.get(), answer.data(), answer.size(), MSG_WAITALL), static_cast<ssize_t>(answer.size()));
    const std::uint32_t answeredAfter = platform::getTickCount() - start;
    EXPECT_EQ(answer, recordResponse("SUCCESS"));
    {
        std::lock_guard lock(recordedMutex_);
        EXPECT_FALSE(called_) << "the recording waits for the future second";
    }
    // The module lets the lock go right after answering, and sleeps without it.
    bool locked = false;
    for (int i = 0; i < 50 && !locked; ++i) {
        locked = frameLock_.try_lock();
        if (!locked)
            std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(locked) << "the lock is free while the module sleeps";
    if (locked)
        frameLock_.unlock();
    request.join();
    ASSERT_TRUE(called_);
    EXPECT_LT(answeredAfter, 900u);
    EXPECT_GE(recorded_.calledAt - start, 950u);
}

TEST_F(RecordRequestTest, AFailedCopyLeavesTheFrameLockFree)
{
    // Copying the window can fail (up to ~12 MB of frames are allocated)
    // while the lock is held: the capture thread and the live stream must
    // get it back. Both places the lock is taken: the past clip at once, and
    // after the wait for a future second.
    const Params kCases[] = {
        { { "length", "3" }, { "preOffset", "3" }, { "token", "t" } },
        { { "length", "1" }, { "preOffset", "0" }, { "token", "t" } },
    };
    const record_module::ClipWindowCopy failingCopy
        = [](const std::list<JpegFrame*>&, std::uint32_t, std::int64_t) -> record_module::ClipCopy {
        throw std::bad_alloc();
    };
    for (const auto& params : kCases) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        server_.reset(fds[0]);
        client_.reset(fds[1]);
        Store store(50);
        EXPECT_THROW(record_module::handleRecordRequest(server_.get(), frameLock_, params, &store.store, stopEvent_,
                         "https://up.example", recorder(), failingCopy),
            std::bad_alloc);
        EXPECT_TRUE(lockIsFree()) << params.at("preOffset");
        EXPECT_FALSE(called_);
    }
}

TEST_F(RecordRequestTest, WindowWithoutUsableRateRecordsNothing)
{
    Store store(5); // half a second: span 0 or 1 s with five frames
    FrameStore oneSecond;
    const std::uint32_t base = (platform::getTickCount() / 1000) * 1000;
    oneSecond.preBuffer = { frameAt(base), frameAt(base + 1) };
    EXPECT_EQ(
        run({ { "length", "3" }, { "preOffset", "3" }, { "token", "t" } }, &oneSecond), recordResponse("SUCCESS"));
    EXPECT_FALSE(called_);
    for (JpegFrame* f : oneSecond.preBuffer)
        delete f;
}

TEST(ClipWindow, CopiesWholeSecondsAndComputesTheRate)
{
    std::list<JpegFrame*> buffer;
    for (std::uint32_t t : { 1000u, 1500u, 2000u, 2999u, 3000u, 3100u, 4000u })
        buffer.push_back(frameAt(t));

    struct Case {
        std::uint32_t now;
        std::int64_t preOffset;
        std::size_t frames;
        float rate;
    };
    constexpr Case kCases[] = {
        { 4, 1, 3, 3 }, // seconds 3 and 4: 3000, 3100, 4000 -> 3 frames over 1 s
        { 4, 2, 5, 2 }, // from second 2: 5 frames over 2 s -> 2.5 rounds down
        { 10, 10, 7, 2 }, // everything: 7 over 3 s -> 2.33
        { 4, 0, 1, 0 }, // only the current second: no span
        { 2, 5, 0, 0 }, // the start wraps below zero: unsigned, selects nothing
        { 4, -1, 0, 0 }, // a window that starts in the future holds nothing yet
        { 4, 4294967297, 0, 0 }, // not cut to 32 bits (1 s would select 3)
        { 4, std::numeric_limits<std::int64_t>::max(), 0, 0 },
        { 4, std::numeric_limits<std::int64_t>::min(), 0, 0 },
    };
    for (const auto& c : kCases) {
        auto clip = record_module::copyClipWindow(buffer, c.now, c.preOffset);
        EXPECT_EQ(clip.size(), c.frames) << c.now << " " << c.preOffset;
        EXPECT_EQ(record_module::clipRate(clip), c.rate) << c.now << " " << c.preOffset;
        for (const auto& f : clip) {
            EXPECT_EQ(f->size, 3u);
            EXPECT_EQ(f->data[2], static_cast<unsigned char>(f->timestamp)) << "own copy of the bytes";
        }
    }
    for (JpegFrame* f : buffer)
        delete f;
}

} // namespace
