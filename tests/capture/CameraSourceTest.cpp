// The camera sources against real pipelines, files and streams: the
// pipeline text of a webcam and a written pipeline, the pictures they hand
// out and their colours, files read at their rate, a live RTSP stream,
// sources that cannot open or fail while running, and the reader's stop
// while a read waits.

#include "capture/CameraSource.h"
#include "capture/CameraReader.h"
#include "capture/GstCameraSource.h"
#include "platform/Process.h"
#include "tests/support/ScratchFolder.h"
#include "tests/support/StreamSender.h"

#include "bench/StockRtspServer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

#include <opencv2/core.hpp>

namespace {

using namespace std::chrono_literals;
using capture::CameraDevice;
using capture::CameraReader;
using capture::CameraSource;
using Clock = std::chrono::steady_clock;
using Grab = CameraSource::Grab;

CameraDevice sourceOf(const std::string& text)
{
    return { CameraDevice::Kind::Configured, text, text, {} };
}

// Grabs until a frame comes, the source ends or `limit` passes.
Grab nextFrame(CameraSource& source, std::chrono::milliseconds limit)
{
    const auto end = Clock::now() + limit;
    Grab grabbed = Grab::Waiting;
    while (grabbed == Grab::Waiting && Clock::now() < end)
        grabbed = source.grab(100);
    return grabbed;
}

bool endsWith(const std::string& text, const std::string& end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Writes `frames` pictures of 160x120 at 10 a second into a file: MJPEG in
// AVI for a name ending in .avi, else H.264 in MP4.
bool writeClip(const std::string& path, int frames, const std::string& pattern = "ball")
{
    const bool avi = endsWith(path, ".avi");
    auto process = platform::Process::start(sentrel::testing::programOnPath("gst-launch-1.0"),
        { "-q", "videotestsrc", "num-buffers=" + std::to_string(frames), "pattern=" + pattern, "!",
            "video/x-raw,width=160,height=120,framerate=10/1", "!", avi ? "jpegenc" : "x264enc", "!",
            avi ? "avimux" : "mp4mux", "!", "filesink", "location=" + path });
    return process && process->waitFor(30000) && process->exitCode() == 0;
}

TEST(CameraPipeline, EachKindOfSourceEndsInABgrAppSink)
{
    const std::string bgrTail = " ! videoconvert ! video/x-raw,format=BGR ! appsink";
    struct Case {
        CameraDevice device;
        std::string start; // what the text begins with
        std::string end; // and ends with
    };
    const Case cases[] = {
        { { CameraDevice::Kind::V4l2, "/dev/video3", "cam", "bus:x" }, "v4l2src device=\"/dev/video3\" ! ",
            bgrTail + " sync=false" },
        // A pipeline gets the tail unless it has its own appsink.
        { sourceOf("videotestsrc ! video/x-raw,width=64,height=48"), "videotestsrc ! video/x-raw,width=64,height=48",
            "height=48" + bgrTail },
        { sourceOf("videotestsrc ! videoconvert ! appsink"), "videotestsrc ! videoconvert ! appsink",
            "videoconvert ! appsink" },
        { sourceOf("videotestsrc ! appsink name=s sync=false"), "videotestsrc ! appsink name=s sync=false",
            "appsink name=s sync=false" },
        { sourceOf("videotestsrc ! appsinkish"), "videotestsrc ! appsinkish", "appsinkish" + bgrTail },
    };
    for (const auto& c : cases) {
        const std::string text = capture::cameraPipeline(c.device);
        EXPECT_EQ(text.substr(0, c.start.size()), c.start) << text;
        EXPECT_TRUE(endsWith(text, c.end)) << text;
    }
    // The webcam is asked for 640x480 at 30 a second, raw or MJPEG first.
    const std::string webcam = capture::cameraPipeline({ CameraDevice::Kind::V4l2, "/dev/video0", "cam", "" });
    EXPECT_NE(webcam.find("video/x-raw,width=640,height=480,framerate=30/1;image/jpeg,width=640,height=480"),
        std::string::npos)
        << webcam;
}

TEST(CameraSource, PipelinesGiveBgrPicturesOfTheirSize)
{
    struct Case {
        const char* pipeline;
        int width;
        int height;
    };
    // Odd widths: GStreamer pads each row to four bytes, which the copy
    // must skip. SMPTE bars are columns, so a row read at the wrong stride
    // no longer matches the first.
    constexpr Case cases[] = {
        { "videotestsrc pattern=smpte ! video/x-raw,width=64,height=48", 64, 48 },
        { "videotestsrc pattern=smpte ! video/x-raw,width=161,height=50 ! videoconvert ! appsink", 161, 50 },
        { "videotestsrc pattern=smpte ! video/x-raw,format=I420,width=162,height=50 ! videoconvert "
          "! appsink name=mine",
            162, 50 },
    };
    for (const auto& c : cases) {
        auto source = CameraSource::open(sourceOf(c.pipeline));
        ASSERT_TRUE(source) << c.pipeline;
        EXPECT_FALSE(source->paced()) << c.pipeline;
        ASSERT_EQ(nextFrame(*source, 10s), Grab::Frame) << c.pipeline;
        cv::Mat frame;
        ASSERT_TRUE(source->retrieve(frame)) << c.pipeline;
        EXPECT_EQ(frame.type(), CV_8UC3) << c.pipeline;
        EXPECT_EQ(frame.cols, c.width) << c.pipeline;
        EXPECT_EQ(frame.rows, c.height) << c.pipeline;
        EXPECT_EQ(cv::norm(frame.row(0), frame.row(c.height / 2), cv::NORM_INF), 0) << c.pipeline;
        EXPECT_GT(cv::norm(frame.row(0), cv::NORM_INF), 0) << c.pipeline;
        EXPECT_FALSE(source->retrieve(frame)) << "one picture per grab: " << c.pipeline;
    }
}

TEST(CameraSource, AFileIsReadWholeAtItsFrameRate)
{
    for (const char* name : { "clip.avi", "clip.mp4" }) {
        SCOPED_TRACE(name);
        sentrel::testing::ScratchFolder folder;
        const std::string file = (folder / name).string();
        ASSERT_TRUE(writeClip(file, 30));

        auto source = CameraSource::open(sourceOf(file));
        ASSERT_TRUE(source);
        EXPECT_TRUE(source->paced()) << "a file has a length";
        // A pause in reading loses no frame of a file.
        std::this_thread::sleep_for(500ms);
        const auto start = Clock::now();
        int frames = 0;
        cv::Mat frame;
        Grab grabbed;
        while ((grabbed = nextFrame(*source, 5s)) == Grab::Frame) {
            ASSERT_TRUE(source->retrieve(frame));
            ++frames;
        }
        const auto elapsed = Clock::now() - start;
        EXPECT_EQ(grabbed, Grab::Ended);
        EXPECT_EQ(frames, 30);
        EXPECT_EQ(frame.cols, 160);
        EXPECT_EQ(frame.rows, 120);
        // Three seconds of pictures at 10 a second, the first ones already due
        // after the pause.
        EXPECT_GE(elapsed, 2000ms);
        EXPECT_EQ(source->grab(0), Grab::Ended) << "an ended source stays ended";
    }
}

TEST(CameraSource, FilesGiveTheirColoursInBgr)
{
    struct Case {
        const char* pattern;
        cv::Vec3b bgr;
    };
    const Case cases[] = {
        { "red", { 0, 0, 255 } },
        { "green", { 0, 255, 0 } },
        { "blue", { 255, 0, 0 } },
        { "white", { 255, 255, 255 } },
        { "black", { 0, 0, 0 } },
    };
    sentrel::testing::ScratchFolder folder;
    // H.264 only: GStreamer's jpegenc stores video-range values in a JPEG,
    // which every decoder takes for full range.
    for (const char* name : { "clip.mp4" }) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + c.pattern);
            const std::string file = (folder / (std::string(c.pattern) + name)).string();
            ASSERT_TRUE(writeClip(file, 3, c.pattern));
            auto source = CameraSource::open(sourceOf(file));
            ASSERT_TRUE(source);
            ASSERT_EQ(nextFrame(*source, 5s), Grab::Frame);
            cv::Mat frame;
            ASSERT_TRUE(source->retrieve(frame));
            ASSERT_EQ(frame.type(), CV_8UC3);
            const cv::Vec3b middle = frame.at<cv::Vec3b>(frame.rows / 2, frame.cols / 2);
            // H.264 and JPEG keep colours within a few steps.
            EXPECT_LE(cv::norm(cv::Vec3i(middle) - cv::Vec3i(c.bgr), cv::NORM_INF), 12) << "got " << cv::Vec3i(middle);
        }
    }
}

TEST(CameraSource, FileNamesAreTakenAsTheyAreWritten)
{
    sentrel::testing::ScratchFolder folder;
    // A name with a colon is no protocol; a file: URI has its escapes.
    const std::string odd = (folder / "cam:1 \"a\".mp4").string();
    ASSERT_TRUE(writeClip(odd, 3));
    const std::string uri = "file://" + (folder / "cam:1%20%22a%22.mp4").string();
    for (const std::string& name : { odd, uri }) {
        auto source = CameraSource::open(sourceOf(name));
        ASSERT_TRUE(source) << name;
        EXPECT_EQ(nextFrame(*source, 5s), Grab::Frame) << name;
    }
}

TEST(CameraSource, AnRtspStreamIsReadLive)
{
    gst_init(nullptr, nullptr);
    bench::StockServer server;
    const std::string url = server.mount("cam");
    auto source = CameraSource::open(sourceOf(url));
    ASSERT_TRUE(source) << url;
    EXPECT_FALSE(source->paced());
    // Ten pictures a second, every one decoded, as they come.
    const auto start = Clock::now();
    int frames = 0;
    cv::Mat frame;
    while (frames < 20 && Clock::now() - start < 10s) {
        const Grab grabbed = source->grab(100);
        ASSERT_NE(grabbed, Grab::Ended);
        if (grabbed == Grab::Frame && source->retrieve(frame))
            ++frames;
    }
    EXPECT_EQ(frames, 20);
    EXPECT_EQ(frame.cols, 320);
    EXPECT_EQ(frame.rows, 240);
    EXPECT_GT(cv::norm(frame, cv::NORM_INF), 0);
    EXPECT_LT(Clock::now() - start, 8s);
    // A grab that finds nothing yet gives up at its time.
    const auto before = Clock::now();
    EXPECT_NE(source->grab(1), Grab::Ended);
    EXPECT_LT(Clock::now() - before, 500ms);
}

TEST(CameraSource, ALiveSourceKeepsNoBacklogForASlowReader)
{
    auto source
        = CameraSource::open(sourceOf("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=20/1"));
    ASSERT_TRUE(source);
    EXPECT_FALSE(source->paced());
    ASSERT_EQ(nextFrame(*source, 10s), Grab::Frame);
    // Thirty frames go by unread; only the newest few are kept.
    std::this_thread::sleep_for(1500ms);
    int waiting = 0;
    while (source->grab(0) == Grab::Frame)
        ++waiting;
    EXPECT_LE(waiting, 3);
    EXPECT_EQ(nextFrame(*source, 5s), Grab::Frame) << "and it goes on";
}

TEST(CameraSource, WhatCannotBeOpenedFailsPromptly)
{
    sentrel::testing::ScratchFolder folder;
    const std::string garbage = (folder / "garbage.mp4").string();
    std::ofstream(garbage) << "no video in here";
    const std::string cases[] = {
        "/no/such/video.mp4",
        "file:///no/such/video.avi",
        garbage,
        // Nothing listens on port 1 of the loopback.
        "http://127.0.0.1:1/video.mp4",
        "rtsp://127.0.0.1:1/cam",
        "nosuchelement ! appsink",
        "videotestsrc ! appsink name=a ! appsink",
        // An appsink of the pipeline's own that cannot get BGR.
        "videotestsrc ! video/x-raw,format=I420 ! appsink",
        "shmsrc socket-path=/no/such/socket ! appsink",
    };
    for (const auto& text : cases) {
        const auto start = Clock::now();
        EXPECT_FALSE(CameraSource::open(sourceOf(text), CameraSource::OpenFailure::Quiet)) << text;
        EXPECT_LT(Clock::now() - start, 10s) << text;
    }
}

TEST(CameraSource, AnErrorWhileRunningEndsTheSource)
{
    // identity fails the stream at its sixth buffer.
    auto source = CameraSource::open(
        sourceOf("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=20/1 ! identity error-after=6"));
    ASSERT_TRUE(source);
    int frames = 0;
    Grab grabbed;
    while ((grabbed = nextFrame(*source, 5s)) == Grab::Frame)
        ++frames;
    EXPECT_EQ(grabbed, Grab::Ended);
    EXPECT_GE(frames, 1);
    EXPECT_LE(frames, 6);
}

TEST(CameraReader, AFailingStreamIsSeenAsEnded)
{
    CameraReader reader([] {
        return CameraSource::open(sourceOf(
            "videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=20/1 ! identity error-after=6"));
    });
    const auto end = Clock::now() + 20s;
    cv::Mat frame;
    int frames = 0;
    while (reader.status() != CameraReader::Status::Ended && Clock::now() < end) {
        reader.waitForFrame(100);
        frames += reader.take(frame) ? 1 : 0;
    }
    EXPECT_EQ(reader.status(), CameraReader::Status::Ended);
    EXPECT_GE(frames, 1);
    EXPECT_TRUE(reader.waitFinished(2000)) << "the thread closes the camera and ends";
}

// The picture the loop gives back with a take is filled with a later frame,
// unless someone still holds it.
TEST(CameraReader, APictureGivenBackIsReusedOnlyWhenNobodyHoldsIt)
{
    CameraReader reader([] {
        return CameraSource::open(sourceOf("videotestsrc is-live=true pattern=ball ! "
                                           "video/x-raw,width=64,height=48,framerate=30/1"));
    });
    cv::Mat frame;
    const auto next = [&] {
        const auto end = Clock::now() + 10s;
        while (Clock::now() < end) {
            if (reader.take(frame))
                return true;
            reader.waitForFrame(100);
        }
        return false;
    };
    ASSERT_TRUE(next());
    const uchar* first = frame.data;
    ASSERT_TRUE(next());
    ASSERT_TRUE(next());
    EXPECT_EQ(frame.data, first) << "the first picture's buffer came back";

    const cv::Mat held = frame; // another user of this picture
    const cv::Mat before = held.clone();
    const uchar* heldData = held.data;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(next());
        EXPECT_NE(frame.data, heldData);
    }
    EXPECT_EQ(cv::norm(held, before, cv::NORM_INF), 0) << "a held picture is never written over";
}

TEST(CameraReader, StopEndsTheThreadWhileAReadWaits)
{
    // One picture, then the next is due in thirty seconds.
    CameraReader reader([] {
        return CameraSource::open(sourceOf("videotestsrc is-live=true ! video/x-raw,width=64,height=48,framerate=1/30 "
                                           "! videoconvert ! appsink sync=false"));
    });
    cv::Mat frame;
    const auto end = Clock::now() + 20s;
    while (!reader.take(frame) && Clock::now() < end)
        reader.waitForFrame(100);
    ASSERT_FALSE(frame.empty());
    std::this_thread::sleep_for(300ms); // the reader is inside a read
    EXPECT_EQ(reader.status(), CameraReader::Status::Open);
    const auto start = Clock::now();
    reader.stop();
    EXPECT_TRUE(reader.waitFinished(2000));
    EXPECT_LT(Clock::now() - start, 1s);
}

} // namespace
