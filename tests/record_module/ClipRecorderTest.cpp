// The clip recorder: JPEG frames to an MP4 clip, the clip file's name, and
// the whole record-and-upload run against the fake upload service.

#include "record_module/ClipRecorder.h"
#include "platform/Event.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/record_module/RecordTestSupport.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <fstream>
#include <functional>
#include <latch>
#include <new>
#include <thread>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using record_module::ClipCopy;
using record_module::RecordOutcome;
using sentrel::testing::filesIn;
using sentrel::testing::ScratchFolder;

ClipCopy movingClip(int frames)
{
    ClipCopy clip;
    for (int i = 0; i < frames; ++i)
        clip.push_back(sentrel::testing::jpegOf(sentrel::testing::movingScene(i), static_cast<std::uint32_t>(i * 100)));
    return clip;
}

// "prebuffer_" H "-" M "-" S "_" ms, optionally "_" n, then ".mp4", with
// 1 to maxDigits digits per number.
bool isClipFileName(const std::string& name)
{
    const std::string prefix = "prebuffer_";
    const std::string suffix = ".mp4";
    if (name.size() <= prefix.size() + suffix.size() || name.rfind(prefix, 0) != 0
        || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    const std::string middle = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    const char separators[] = { '-', '-', '_', '_' };
    const std::size_t maxDigits[] = { 2, 2, 2, 3, 3 };
    std::size_t at = 0;
    for (std::size_t number = 0; number < 5; ++number) {
        std::size_t digits = 0;
        while (at < middle.size() && std::isdigit(static_cast<unsigned char>(middle[at]))) {
            ++at;
            ++digits;
        }
        if (digits == 0 || digits > maxDigits[number])
            return false;
        if (at == middle.size())
            return number >= 3;
        if (number == 4 || middle[at] != separators[number])
            return false;
        ++at;
    }
    return false;
}

record_module::RecordOptions optionsFor(const fs::path& folder)
{
    record_module::RecordOptions options;
    options.folder = folder;
    options.upload.timeout = std::chrono::seconds(60);
    options.upload.verbose = false;
    return options;
}

TEST(ClipRecorder, ThreeHundredFramesAtRateTenGiveAThirtySecondClip)
{
    ScratchFolder folder;
    const ClipCopy clip = movingClip(300);
    const auto file = folder / "clip.mp4";
    const auto encoding = record_module::encodeClip(clip, 10, file.string());
    EXPECT_TRUE(encoding.opened);
    EXPECT_EQ(encoding.framesGiven, 300);
    EXPECT_EQ(encoding.framesEncoded, 300);
    EXPECT_TRUE(encoding.finished);

    const auto probe = sentrel::testing::probeVideo(file);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->codec, "h264");
    EXPECT_EQ(probe->profile, "Constrained Baseline");
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
    EXPECT_EQ(probe->frames, 300);
    EXPECT_EQ(probe->frameRate, "10/1");
    EXPECT_NEAR(probe->durationSec, 30.0, 0.01);
    // 150 kbit/s for 30 s, give or take what rate control allows.
    EXPECT_LT(fs::file_size(file), 150'000u / 8 * 30 * 2);
}

TEST(ClipRecorder, DamagedFramesAreSkippedButKeepTheirTime)
{
    ScratchFolder folder;
    ClipCopy clip = movingClip(30);
    const std::string good = sentrel::testing::bytesOf(*clip[4]);
    clip[4] = sentrel::testing::frameOfBytes(good.substr(0, good.size() / 2)); // truncated
    clip[11] = sentrel::testing::frameOfBytes(std::string(3000, '\x11')); // garbage
    clip[20] = sentrel::testing::frameOfBytes(""); // empty
    clip[25] = nullptr; // no record at all
    clip[26] = sentrel::testing::jpegOf(sentrel::testing::movingScene(26, 640, 480)); // another size: scaled

    const auto file = folder / "damaged.mp4";
    const auto encoding = record_module::encodeClip(clip, 10, file.string());
    EXPECT_EQ(encoding.framesGiven, 30);
    EXPECT_EQ(encoding.framesEncoded, 26);
    const auto probe = sentrel::testing::probeVideo(file);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 26);
    EXPECT_NEAR(probe->durationSec, 3.0, 0.01);
    EXPECT_EQ(probe->width, 320);
}

TEST(ClipRecorder, ClipFileNameFromTheLocalTime)
{
    struct Case {
        int hour, minute, second, milliseconds;
        const char* name;
    };
    constexpr Case kCases[] = {
        { 9, 5, 30, 7, "prebuffer_9-5-30_7.mp4" },
        { 0, 0, 0, 0, "prebuffer_0-0-0_0.mp4" },
        { 23, 59, 59, 999, "prebuffer_23-59-59_999.mp4" },
        { 12, 10, 5, 40, "prebuffer_12-10-5_40.mp4" },
    };
    for (const Case& c : kCases) {
        EXPECT_TRUE(isClipFileName(c.name)) << c.name;
        std::tm time {};
        time.tm_hour = c.hour;
        time.tm_min = c.minute;
        time.tm_sec = c.second;
        EXPECT_EQ(record_module::clipFileName(time, c.milliseconds), c.name);
    }
}

TEST(ClipRecorder, ClipsOfTheSameMomentGetTheirOwnFiles)
{
    ScratchFolder folder;
    std::vector<fs::path> reserved;
    for (int i = 0; i < 5; ++i)
        reserved.push_back(record_module::reserveClipFile(folder.path()));
    for (const auto& path : reserved) {
        ASSERT_FALSE(path.empty());
        EXPECT_EQ(path.parent_path(), folder.path());
        EXPECT_TRUE(isClipFileName(path.filename().string())) << path;
        EXPECT_TRUE(fs::exists(path));
    }
    std::sort(reserved.begin(), reserved.end());
    EXPECT_EQ(std::unique(reserved.begin(), reserved.end()), reserved.end());
    EXPECT_TRUE(record_module::reserveClipFile(folder / "missing").empty());
}

TEST(ClipRecorder, RecordsUploadsAndLeavesNothingBehind)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer server(folder / "server");
    ASSERT_GT(server.port(), 0);
    fs::create_directories(folder / "program");

    ClipCopy clip = movingClip(300);
    const auto outcome
        = record_module::recordClip(std::move(clip), 10.0f, server.url(), "tok-123", optionsFor(folder / "program"));
    EXPECT_EQ(outcome, RecordOutcome::Uploaded);
    EXPECT_TRUE(clip.empty()) << "the recorder took the clip copy";
    EXPECT_TRUE(filesIn(folder / "program").empty()) << "the clip file is gone";

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto parts = requests[0].formParts();
    ASSERT_EQ(parts.size(), 5u);
    ASSERT_TRUE(parts[0].fileName);
    EXPECT_TRUE(isClipFileName(*parts[0].fileName)) << *parts[0].fileName;
    EXPECT_EQ(parts[1].content, "10");
    EXPECT_EQ(parts[2].content, "tok-123");

    const auto uploaded = folder / "uploaded.mp4";
    sentrel::testing::writeFile(uploaded, parts[0].content);
    const auto probe = sentrel::testing::probeVideo(uploaded);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 300);
    EXPECT_EQ(probe->frameRate, "10/1");
    EXPECT_EQ(probe->width, 320);
    EXPECT_EQ(probe->height, 240);
}

TEST(ClipRecorder, NothingIsUploadedWithoutAClip)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer server(folder / "server");
    ASSERT_GT(server.port(), 0);
    fs::create_directories(folder / "program");

    // No clip file can be made: the encoder has nothing to write to.
    EXPECT_EQ(record_module::recordClip(movingClip(5), 10.0f, server.url(), "t", optionsFor(folder / "missing")),
        RecordOutcome::EncoderUnavailable);

    // Every frame damaged: a clip without pictures.
    ClipCopy damaged;
    for (int i = 0; i < 5; ++i)
        damaged.push_back(sentrel::testing::frameOfBytes("not a jpeg"));
    EXPECT_EQ(record_module::recordClip(std::move(damaged), 10.0f, server.url(), "t", optionsFor(folder / "program")),
        RecordOutcome::NothingEncoded);

    EXPECT_EQ(
        record_module::recordClip({}, 10.0f, server.url(), "t", optionsFor(folder / "program")), RecordOutcome::NoClip);

    // Rates the encoder cannot take (the caller never passes them).
    for (const float rate : { 0.5f, -3.0f, 1e9f, std::nanf("") })
        EXPECT_EQ(record_module::recordClip(movingClip(2), rate, server.url(), "t", optionsFor(folder / "program")),
            RecordOutcome::EncoderUnavailable)
            << rate;

    EXPECT_TRUE(filesIn(folder / "program").empty());
    EXPECT_TRUE(server.requests().empty());
}

// Every clip with frames ends in exactly one word to the program: the
// service took it, or why not, with the time it ended.
TEST(ClipRecorder, EveryClipEndIsToldOnceWithItsReason)
{
    ScratchFolder folder;
    sentrel::testing::UploadServer taking(folder / "taking");
    sentrel::testing::UploadServer refusing(folder / "refusing", 500);
    sentrel::testing::StalledReceiver stalled;
    ASSERT_GT(taking.port(), 0);
    ASSERT_GT(refusing.port(), 0);
    ASSERT_GT(stalled.port(), 0);
    fs::create_directories(folder / "program");
    const std::string nobody
        = "https://localhost:" + std::to_string(sentrel::testing::unusedLoopbackPort()) + "/upload";

    const auto damagedClip = [] {
        ClipCopy clip;
        for (int i = 0; i < 5; ++i)
            clip.push_back(sentrel::testing::frameOfBytes("not a jpeg"));
        return clip;
    };
    struct Case {
        const char* what;
        std::function<ClipCopy()> clip;
        std::string url;
        const char* folder;
        record_module::ClipEnd expected;
    };
    const Case kCases[] = {
        { "service takes it", [] { return movingClip(20); }, taking.url(), "program", { true, "" } },
        { "service refuses it", [] { return movingClip(20); }, refusing.url(), "program", { false, "HTTP 500" } },
        { "nobody listens", [] { return movingClip(20); }, nobody, "program", { false, "could not connect" } },
        { "service never answers", [] { return movingClip(20); }, stalled.url(), "program", { false, "timeout" } },
        { "no clip file", [] { return movingClip(20); }, taking.url(), "missing", { false, "could not record" } },
        { "no frame encodable", damagedClip, taking.url(), "program", { false, "could not record" } },
    };
    for (const Case& c : kCases) {
        auto options = optionsFor(folder / c.folder);
        options.upload.timeout = std::chrono::seconds(3);
        std::vector<record_module::ClipEnd> told;
        options.onEnd = [&](const record_module::ClipEnd& end) { told.push_back(end); };
        record_module::recordClip(c.clip(), 10.0f, c.url, "t", options);
        ASSERT_EQ(told.size(), 1u) << c.what;
        EXPECT_EQ(told[0].succeeded, c.expected.succeeded) << c.what;
        EXPECT_EQ(told[0].reason, c.expected.reason) << c.what;
    }
    EXPECT_EQ(taking.requests().size(), 1u);
    EXPECT_EQ(refusing.requests().size(), 1u);

    // Nothing to record: nothing to tell.
    auto options = optionsFor(folder / "program");
    bool toldAnything = false;
    options.onEnd = [&](const record_module::ClipEnd&) { toldAnything = true; };
    EXPECT_EQ(record_module::recordClip({}, 10.0f, taking.url(), "t", options), RecordOutcome::NoClip);
    EXPECT_FALSE(toldAnything);
}

// An encoding that fails with an exception (an allocation, after part of the
// file is written) passes it on, and the reserved clip file goes with it.
TEST(ClipRecorder, AnEncodingThatThrowsLeavesNoClipFile)
{
    ScratchFolder folder;
    fs::create_directories(folder / "program");
    auto options = optionsFor(folder / "program");
    std::string encodedPath;
    options.encode
        = [&](const ClipCopy&, int, const std::string& path, platform::Event*) -> record_module::ClipEncoding {
        encodedPath = path;
        sentrel::testing::writeFile(path, "part of a clip");
        throw std::bad_alloc();
    };
    std::vector<record_module::ClipEnd> told;
    options.onEnd = [&](const record_module::ClipEnd& end) { told.push_back(end); };
    EXPECT_THROW(record_module::recordClip(movingClip(2), 10.0f, "http://127.0.0.1:9/", "t", options), std::bad_alloc);
    EXPECT_TRUE(isClipFileName(fs::path(encodedPath).filename().string())) << encodedPath;
    ASSERT_EQ(told.size(), 1u);
    EXPECT_FALSE(told[0].succeeded);
    EXPECT_EQ(told[0].reason, "could not record");
    EXPECT_TRUE(filesIn(folder / "program").empty());
}

// A program that shuts down sets the stop event: the clip is dropped, whether
// it is still being encoded or already being uploaded (to a receiver that
// stalls here), and a line names it.
TEST(ClipRecorder, TheStopEventDropsTheClip)
{
    ScratchFolder folder;
    fs::create_directories(folder / "program");
    sentrel::testing::StalledReceiver receiver;
    ASSERT_GT(receiver.port(), 0);
    platform::Event stop(platform::ResetMode::Manual, platform::InitialState::NonSignalled);
    auto options = optionsFor(folder / "program");
    options.upload.timeout = std::chrono::seconds(20);
    options.stopEvent = &stop;
    std::vector<record_module::ClipEnd> told;
    options.onEnd = [&](const record_module::ClipEnd& end) { told.push_back(end); };
    const std::string dropped = "fetchReel.cgi: shutting down: clip prebuffer_";

    stop.set(); // before the first frame
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(record_module::recordClip(movingClip(50), 10.0f, receiver.url(), "t", options), RecordOutcome::Stopped);
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_NE(log.find(".mp4 dropped\n"), std::string::npos) << log;
    EXPECT_TRUE(filesIn(folder / "program").empty());
    EXPECT_FALSE(receiver.waitForConnection(std::chrono::milliseconds(0))) << "nothing was sent";

    stop.reset();
    std::thread stopper([&] {
        EXPECT_TRUE(receiver.waitForConnection(std::chrono::seconds(30)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200)); // the upload is under way
        stop.set();
    });
    ::testing::internal::CaptureStderr();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(record_module::recordClip(movingClip(50), 10.0f, receiver.url(), "t", options), RecordOutcome::Uploaded);
    const auto took = std::chrono::steady_clock::now() - started;
    log = ::testing::internal::GetCapturedStderr();
    stopper.join();
    EXPECT_NE(log.find(dropped), std::string::npos) << log;
    EXPECT_TRUE(filesIn(folder / "program").empty());
    // Generous: the upload's own limit is 20 s.
    EXPECT_LT(took, std::chrono::seconds(10));
    // Both clips, the one stopped while encoding and the one while uploading.
    ASSERT_EQ(told.size(), 2u);
    for (const auto& end : told) {
        EXPECT_FALSE(end.succeeded);
        EXPECT_EQ(end.reason, "shutting down");
    }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SENTREL_OWN_ALLOCATOR 1
#endif

long residentKib()
{
    std::ifstream statm("/proc/self/statm");
    long size = 0, resident = 0;
    statm >> size >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Clips are recorded on HTTP connection threads, which come and go. The
// encoder's working set (some 20 MB) freed on such a thread stayed in that
// thread's malloc arena, so the program grew by that much for every arena
// that ever recorded a clip. Four clips recorded side by side, each on its
// own thread and arena, must leave far less than one working set behind.
TEST(ClipRecorder, EveryThreadGivesTheEncoderMemoryBack)
{
#ifdef SENTREL_OWN_ALLOCATOR
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory on purpose";
#else
    ScratchFolder folder;
    fs::create_directories(folder / "program");
    // Nothing listens there: the upload fails at once, the recording is what counts.
    const std::string unreachable = "https://127.0.0.1:1/upload";
    // As in the program (whose live stream and libraries free large blocks
    // too), a large freed block raises glibc's trim threshold with its
    // mmap threshold: freed memory below it stays in the arena.
    void* volatile large = std::malloc(16 << 20);
    std::free(large);
    // Libraries initialise once; that memory rightly stays.
    ASSERT_EQ(record_module::recordClip(movingClip(60), 10.0f, unreachable, "t", optionsFor(folder / "program")),
        RecordOutcome::Uploaded);
    const long before = residentKib();

    constexpr int kThreads = 4;
    std::vector<ClipCopy> clips;
    for (int i = 0; i < kThreads; ++i)
        clips.push_back(movingClip(60));
    std::latch allDone(kThreads);
    std::vector<RecordOutcome> outcomes(kThreads, RecordOutcome::NoClip);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
        threads.emplace_back([&, i] {
            outcomes[i] = record_module::recordClip(
                std::move(clips[i]), 10.0f, unreachable, "t", optionsFor(folder / "program"));
            // Alive until every clip is done, so that no two share an arena.
            allDone.arrive_and_wait();
        });
    for (auto& thread : threads)
        thread.join();
    for (const auto outcome : outcomes)
        EXPECT_EQ(outcome, RecordOutcome::Uploaded);
    const long grown = residentKib() - before;
    EXPECT_LT(grown, 12 * 1024) << "KiB kept after " << kThreads << " clips on their own threads";
    EXPECT_TRUE(filesIn(folder / "program").empty());
#endif
}

} // namespace
