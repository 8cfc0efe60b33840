// Recording a full two-minute clip (1200 JPEG frames of a moving 320x240
// scene, 10 fps, 150 kbit/s, baseline, key frames every 50 to 250 frames, MP4),
// side by side in one run:
//   - our recorder (JPEG decoding, libx264orvi, MP4) on the frames in memory,
//     as the clip copy holds them
//   - the ffmpeg command line doing the same work on the same JPEG files
// Rounds alternate between the two; medians, both outputs and the ratio are
// printed.
// Usage: record_bench [frames] [rounds]   (defaults 1200 and 3)

#include "capture/FrameCompressor.h"
#include "record_module/ClipRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// A textured background with objects moving across it and sensor noise, as
// a webcam would see a room with someone walking through.
record_module::ClipCopy makeClip(int frames)
{
    cv::Mat background(240, 320, CV_8UC3);
    // A fixed seed makes every run build the same frames, so results can be compared from run to
    // run.
    cv::RNG rng(7);
    rng.fill(background, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(background, background, cv::Size(0, 0), 5);
    record_module::ClipCopy clip;
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame = background.clone();
        // The circle moves 3 px right per frame, wrapping so x stays in 20..297, while its y
        // swings ±60 around 120 with a period of about 94 frames (2π·15). For example, frame 100
        // is at x 40.
        cv::circle(frame, cv::Point(20 + (i * 3) % 280, 120 + static_cast<int>(60 * std::sin(i / 15.0))), 25,
            cv::Scalar(40, 190, 230), cv::FILLED);
        // The rectangle moves 2 px left per frame from x 290 and wraps after 145 frames, so the
        // two objects cross each other.
        cv::rectangle(frame, cv::Rect(290 - (i * 2) % 290, 40, 30, 70), cv::Scalar(180, 70, 40), cv::FILLED);
        cv::Mat noise(frame.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 3);
        frame += noise;
        // The header points at the Mat's pixels rather than a copy, so frame must outlive
        // compressFrame.
        const IplImage header = cvIplImage(frame);
        auto jpeg = capture::compressFrame(&header);
        // Timestamps are 100 apart, one frame's time at 10 fps; for example, frame 12 gets 1200.
        jpeg->timestamp = static_cast<std::uint32_t>(i * 100);
        clip.push_back(std::move(jpeg));
    }
    return clip;
}

// Runs ffprobe through the shell on the single-quoted path and returns its compact key=value
// output. The result is empty if popen fails.
std::string probe(const fs::path& file)
{
    const std::string command = "ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                "stream=profile,nb_read_frames,avg_frame_rate:format=duration,bit_rate "
                                "-of compact=p=0:nk=0 '"
        + file.string() + "' 2>/dev/null";
    std::string text;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe))
            text += line;
        ::pclose(pipe);
    }
    // Joins ffprobe's lines so the probe fits on one row of the result table.
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

// CPU seconds (user and system) of this process or of its ended children.
double cpuSec(int who)
{
    // who is RUSAGE_SELF or RUSAGE_CHILDREN. Seconds and microseconds are summed separately, so a
    // microsecond sum above 1e6 still converts correctly.
    rusage usage {};
    ::getrusage(who, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    // For an even count this takes the upper middle: with 4 values it takes index 2, the third
    // smallest. rounds is at least 1, so values is never empty.
    return values[values.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, and the check below rejects 0.
    const int frames = argc > 1 ? std::atoi(argv[1]) : 1200;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
    if (frames < 1 || rounds < 1) {
        std::fprintf(stderr, "usage: record_bench [frames] [rounds]\n");
        return 2;
    }

    // mkdtemp rewrites the XXXXXX in place, so pattern then holds the new folder's path.
    char pattern[] = "/tmp/record-bench-XXXXXX";
    if (!::mkdtemp(pattern))
        return 1;
    const fs::path folder = pattern;
    const record_module::ClipCopy clip = makeClip(frames);
    std::size_t jpegBytes = 0;
    for (std::size_t i = 0; i < clip.size(); ++i) {
        char name[32];
        // Names run frame_0000.jpg, frame_0001.jpg and so on from 0, matching ffmpeg's
        // frame_%04d.jpg input pattern.
        std::snprintf(name, sizeof name, "frame_%04zu.jpg", i);
        std::ofstream(folder / name, std::ios::binary)
            .write(reinterpret_cast<const char*>(clip[i]->data), clip[i]->size);
        jpegBytes += clip[i]->size;
    }
    std::printf("clip: %d JPEG frames of 320x240 (%.1f KiB each on average), 10 fps, 150 kbit/s, baseline, "
                "keyint 50..250, qcomp 0, x264 preset medium on both sides\n",
        frames, static_cast<double>(jpegBytes) / frames / 1024.0);

    const fs::path ours = folder / "ours.mp4";
    const fs::path theirs = folder / "ffmpeg.mp4";
    // These flags give ffmpeg the same settings the printed header states: baseline, 150 kbit/s,
    // key frames 50..250 apart and qcomp 0.
    const std::string ffmpeg = "ffmpeg -nostdin -loglevel error -y -framerate 10 -i '"
        + (folder / "frame_%04d.jpg").string()
        + "' -c:v libx264 -profile:v baseline -b:v 150k -g 250 -keyint_min 50 -qcomp 0 "
          "-pix_fmt yuv420p -f mp4 '"
        + theirs.string() + "'";

    std::vector<double> oursSec;
    std::vector<double> ffmpegSec;
    std::vector<double> oursCpu;
    std::vector<double> ffmpegCpu;
    // Each round times ours first, then ffmpeg. Both write over the previous round's file.
    for (int round = 0; round < rounds; ++round) {
        double cpuStart = cpuSec(RUSAGE_SELF);
        auto start = Clock::now();
        const auto encoding = record_module::encodeClip(clip, 10, ours.string());
        oursSec.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        oursCpu.push_back(cpuSec(RUSAGE_SELF) - cpuStart);
        // Fewer frames than given means the two outputs would not be alike, so the run stops
        // before ffmpeg is timed.
        if (encoding.framesEncoded != frames) {
            std::fprintf(stderr, "our recorder encoded %d of %d frames\n", encoding.framesEncoded, frames);
            return 1;
        }

        // std::system waits for the shell and ffmpeg, so their CPU appears in the children's
        // usage. The difference isolates this round.
        cpuStart = cpuSec(RUSAGE_CHILDREN);
        start = Clock::now();
        if (std::system(ffmpeg.c_str()) != 0) {
            std::fprintf(stderr, "ffmpeg failed: %s\n", ffmpeg.c_str());
            return 1;
        }
        ffmpegSec.push_back(std::chrono::duration<double>(Clock::now() - start).count());
        ffmpegCpu.push_back(cpuSec(RUSAGE_CHILDREN) - cpuStart);
        std::printf("round %d: ours %.3f s (cpu %.3f s), ffmpeg %.3f s (cpu %.3f s)\n", round + 1, oursSec.back(),
            oursCpu.back(), ffmpegSec.back(), ffmpegCpu.back());
    }

    const double oursMedian = median(oursSec);
    const double ffmpegMedian = median(ffmpegSec);
    std::printf("\n%-28s %10s %10s %12s  %s\n", "", "median s", "cpu s", "file bytes", "ffprobe");
    // The sizes and probes are of the last round's files.
    std::printf("%-28s %10.3f %10.3f %12ju  %s\n", "our recorder (in memory)", oursMedian, median(oursCpu),
        static_cast<std::uintmax_t>(fs::file_size(ours)), probe(ours).c_str());
    std::printf("%-28s %10.3f %10.3f %12ju  %s\n", "ffmpeg command line (files)", ffmpegMedian, median(ffmpegCpu),
        static_cast<std::uintmax_t>(fs::file_size(theirs)), probe(theirs).c_str());
    std::printf("ratio ours / ffmpeg: %.2f wall, %.2f cpu  (target: at most 1.00)\n", oursMedian / ffmpegMedian,
        median(oursCpu) / median(ffmpegCpu));

    // The error_code overload keeps a failed cleanup from throwing after the results are printed.
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    return 0;
}
