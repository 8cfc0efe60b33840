// The camera modules in the running program, headless with the test scene
// (SMPTE bars, 320x240, 10 frames a second) as its camera, reached by real
// clients: curl and ffprobe for the snapshot and the MJPEG stream, headless
// Chromium for the live page.

#include "camera_cgi/MjpegStream.h"
#include "capture/JpegDecoder.h"
#include "cipher/StoredValue.h"
#include "tests/app/HeadlessProgram.h"
#include "tests/camera_cgi/CameraCgiTestSupport.h"
#include "tests/support/PrivateLoopback.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <span>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using sentrel::testing::FakeSoapServer;
using sentrel::testing::HeadlessProgram;
using sentrel::testing::readFile;
using sentrel::testing::runCommand;

class CameraProgram : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char* file : { IMAGE_MODULE, VIDEO_MODULE })
            fs::copy_file(file, program.folder.path() / fs::path(file).filename());
        fs::copy_file(LIVE_PAGE, program.folder / "public_html" / "live.html");
        ASSERT_TRUE(program.start());
        ASSERT_TRUE(program.waitUntilServing()) << program.log();
        credentials = cipher::decipherStoredValue(program.userValue("CAMERA_USERNAME")) + ":"
            + cipher::decipherStoredValue(program.userValue("CAMERA_PASSWORD"));
        ASSERT_GT(credentials.size(), 1u);
    }

    // curl's status code for `path`, the body in `file`.
    std::string fetch(const std::string& path, const fs::path& file, const std::string& options = "")
    {
        return runCommand("curl -s -m 10 " + options + " -o '" + file.string() + "' -w '%{http_code}' "
            + "'http://127.0.0.1:62000/" + path + "'")
            .output;
    }

    FakeSoapServer service;
    HeadlessProgram program { service };
    std::string credentials;
};

// Port 62000 and the single-instance claim of this test program's own.
[[maybe_unused]] testing::Environment* const privateLoopback
    = testing::AddGlobalTestEnvironment(new sentrel::testing::PrivateLoopback);

cv::Mat decode(const std::string& jpeg)
{
    return capture::decodeJpeg(std::span(reinterpret_cast<const std::uint8_t*>(jpeg.data()), jpeg.size()));
}

TEST_F(CameraProgram, SnapshotAndMjpegForRecorders)
{
    const fs::path answer = program.folder / "answer";
    for (const char* path : { "axis-cgi/jpg/image.cgi", "axis-cgi/mjpg/video.cgi" })
        for (const char* options : { "", "-u nobody:wrong" })
            EXPECT_EQ(fetch(path, answer, options), "401") << path << " " << options;

    EXPECT_EQ(fetch("axis-cgi/jpg/image.cgi", answer, "-u '" + credentials + "'"), "200") << program.log();
    const cv::Mat snapshot = decode(readFile(answer));
    EXPECT_EQ(snapshot.cols, 320);
    EXPECT_EQ(snapshot.rows, 240);

    // Three seconds of the stream at the camera's rate: about 30 parts.
    const fs::path head = program.folder / "head";
    const auto run = runCommand("curl -s -m 3 -u '" + credentials + "' -D '" + head.string() + "' -o '"
        + answer.string() + "' http://127.0.0.1:62000/axis-cgi/mjpg/video.cgi");
    EXPECT_EQ(run.exitCode, 28) << "the stream ends only at curl's time limit";
    EXPECT_NE(
        readFile(head).find("Content-Type: multipart/x-mixed-replace; boundary=" + std::string(camera_cgi::kBoundary)),
        std::string::npos)
        << readFile(head);
    const auto parts = sentrel::testing::parseParts(readFile(answer), camera_cgi::kBoundary);
    EXPECT_TRUE(parts.wellFormed);
    EXPECT_GE(parts.bodies.size(), 25u);
    for (const std::string& part : parts.bodies) {
        const cv::Mat frame = decode(part);
        ASSERT_EQ(frame.cols, 320);
        ASSERT_EQ(frame.rows, 240);
    }

    // What VLC, ZoneMinder and Frigate read it with: FFmpeg's MJPEG over HTTP.
    const std::string probe = runCommand("timeout 20 ffprobe -v error -probesize 65536 -analyzeduration 500000 "
                                         "-show_entries stream=codec_name,width,height "
                                         "-of csv=p=0 'http://"
        + credentials + "@127.0.0.1:62000/axis-cgi/mjpg/video.cgi?fps=5' 2>&1")
                                  .output;
    EXPECT_EQ(probe, "mjpeg,320,240\n");

    // Eight streams at once: a ninth is refused, and the server still
    // answers snapshots and static files beside them. The streams above
    // give their places back once the module sees their clients gone
    // (within a frame's spacing): a second first.
    const std::string auth = "-u '" + credentials + "' ";
    const std::string video = "http://127.0.0.1:62000/axis-cgi/mjpg/video.cgi";
    const std::string busy = runCommand("sleep 1; p=; for i in 1 2 3 4 5 6 7 8; do curl -s -m 5 " + auth
        + "-o /dev/null " + video + " & p=\"$p $!\"; done; sleep 2; curl -s -m 3 " + auth
        + "-o /dev/null -w '%{http_code} ' " + video + "; curl -s -m 3 " + auth
        + "-o /dev/null -w '%{http_code} ' http://127.0.0.1:62000/axis-cgi/jpg/image.cgi; "
        + "curl -s -m 3 http://127.0.0.1:62000/; kill $p; wait")
                                 .output;
    EXPECT_EQ(busy, "503 200 camera home") << program.log();
}

// The page as a browser shows it: the MJPEG picture of the bars, not a
// blank or broken image. The page's own colours are greys, the bars are
// saturated: a third of the screenshot or more must be.
TEST_F(CameraProgram, LivePageShowsThePicture)
{
    const fs::path shot = program.folder / "live.png";
    const auto run = runCommand(std::string(CHROMIUM_SHOT) + " 'http://" + credentials + "@127.0.0.1:62000/live.html' '"
        + shot.string() + "' 720,660 3000 2>&1");
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const std::string saturated = runCommand("convert '" + shot.string()
        + "' -colorspace HSL -channel G -separate +channel -threshold 50% -format '%[fx:mean]' info:")
                                      .output;
    EXPECT_GT(std::atof(saturated.c_str()), 0.3) << "saturated share " << saturated << "; picture in " << shot;
    if (HasFailure())
        fs::copy_file(
            shot, fs::temp_directory_path() / "sentrel-live-page-failed.png", fs::copy_options::overwrite_existing);
}

} // namespace
