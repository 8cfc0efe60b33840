// Cost of the capture thread's per-frame work on a moving 320x240 test
// scene, side by side in one run:
//   - the whole per-frame work (take the camera's picture, mask, compress,
//     grey, segment, copy to the current image)
//   - JPEG compression alone
//   - our motion segmentor against OpenCV's BackgroundSubtractorMOG2
// and the memory the 1200-frame pre-buffer takes for that scene.
// Usage: capture_bench [frames]   (default 600)

#include "capture/BackgroundSegmentor.h"
#include "capture/FrameCompressor.h"
#include "capture/FramePipeline.h"
#include "capture/PrivacyMask.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <list>
#include <vector>

#include <opencv2/imgproc.hpp>
#include <opencv2/imgproc/imgproc_c.h>
#include <opencv2/video/background_segm.hpp>

namespace {

using Clock = std::chrono::steady_clock;

// A textured background with a few objects moving across it and sensor noise.
std::vector<cv::Mat> makeScene(int frames)
{
    cv::Mat background(240, 320, CV_8UC3);
    cv::RNG rng(42);
    rng.fill(background, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(background, background, cv::Size(0, 0), 6);
    for (int y = 0; y < background.rows; ++y)
        background.row(y) += cv::Scalar(y / 2, 40, 120 - y / 4);

    std::vector<cv::Mat> scene;
    scene.reserve(static_cast<std::size_t>(frames));
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame = background.clone();
        cv::circle(frame, cv::Point(20 + (i * 4) % 280, 120 + static_cast<int>(50 * std::sin(i / 9.0))), 22,
            cv::Scalar(30, 200, 240), cv::FILLED);
        cv::rectangle(frame, cv::Rect((300 - (i * 2) % 300), 30, 35, 60), cv::Scalar(200, 60, 30), cv::FILLED);
        cv::Mat noise(frame.size(), CV_8UC3);
        rng.fill(noise, cv::RNG::NORMAL, 0, 3);
        frame += noise;
        scene.push_back(frame);
    }
    return scene;
}

double medianUs(std::vector<double> samples)
{
    std::nth_element(samples.begin(), samples.begin() + static_cast<long>(samples.size() / 2), samples.end());
    return samples[samples.size() / 2];
}

double timeUs(const std::function<void()>& work)
{
    const auto start = Clock::now();
    work();
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv)
{
    const int frames = argc > 1 ? std::max(50, std::atoi(argv[1])) : 600;
    const std::vector<cv::Mat> scene = makeScene(frames);
    // One thread, as the capture thread has: OpenCV would otherwise spread
    // MOG2 (and our erosion) over every core and compare unlike things.
    cv::setNumThreads(1);

    // Whole per-frame work, as the capture thread does it (no privacy file).
    FrameStore store;
    capture::FramePipeline pipeline(320, 240);
    std::vector<double> whole, compressOnly;
    std::vector<cv::Mat> greys;
    std::list<JpegFrame*> preBuffer;
    // Pictures of their own, as the camera reader hands over each frame;
    // made beforehand, so they come to the pipeline from memory, not cache.
    std::vector<cv::Mat> pictures;
    for (const cv::Mat& frame : scene)
        pictures.push_back(frame.clone());
    // Compression alone at its cheapest: one compressor for every frame, as
    // the pipeline keeps one.
    capture::FrameCompressor compressor;
    for (cv::Mat& grabbed : pictures) {
        std::unique_ptr<JpegFrame> jpeg;
        whole.push_back(timeUs([&] { jpeg = pipeline.process(store, grabbed); }));
        compressOnly.push_back(timeUs([&] { compressor.compress(pipeline.workingFrame()); }));
        cv::Mat grey;
        cv::cvtColor(cv::cvarrToMat(pipeline.workingFrame()), grey, cv::COLOR_RGB2GRAY);
        greys.push_back(grey);
        preBuffer.push_back(jpeg.release());
    }

    // The steps one by one, for the breakdown.
    std::vector<double> resizeUs, greyUs, copyUs;
    {
        capture::OwnedImage working = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
        capture::OwnedImage grey = capture::createImage(320, 240, IPL_DEPTH_8U, 1);
        capture::OwnedImage current = capture::createImage(320, 240, IPL_DEPTH_8U, 3);
        for (const cv::Mat& frame : scene) {
            IplImage grabbed = cvIplImage(frame);
            resizeUs.push_back(timeUs([&] { cvCopy(&grabbed, working.get()); })); // a 320x240 source is copied
            greyUs.push_back(timeUs([&] { cvCvtColor(working.get(), grey.get(), CV_RGB2GRAY); }));
            copyUs.push_back(timeUs([&] { cvCopy(working.get(), current.get()); }));
        }
    }

    // Motion detection alone on the same grey frames.
    capture::BackgroundSegmentor ours(320, 240);
    ours.setLearningRate(1);
    capture::OwnedImage mask = capture::createImage(320, 240, IPL_DEPTH_8U, 1);
    cv::Ptr<cv::BackgroundSubtractorMOG2> mog2 = cv::createBackgroundSubtractorMOG2();
    cv::Mat mogMask;
    std::vector<double> oursUs, mog2Us;
    long oursMoving = 0, mogMoving = 0;
    for (cv::Mat& grey : greys) {
        IplImage header = cvIplImage(grey);
        oursUs.push_back(timeUs([&] { oursMoving += ours.getSegmentedImageAndUpdateModel(&header, mask.get()); }));
        mog2Us.push_back(timeUs([&] { mog2->apply(grey, mogMask); }));
        mogMoving += cv::countNonZero(mogMask);
    }

    // Pre-buffer memory: 1200 records of this scene, cycling through it.
    std::size_t jpegBytes = 0;
    std::size_t count = 0;
    for (auto it = preBuffer.begin(); count < 1200; ++count) {
        jpegBytes += (*it)->size;
        if (++it == preBuffer.end())
            it = preBuffer.begin();
    }
    // Each record: the JpegFrame, its list node (two links plus the pointer).
    const std::size_t overhead = 1200 * (sizeof(JpegFrame) + 3 * sizeof(void*));
    for (JpegFrame* f : preBuffer)
        delete f;
    delete store.unmaskedFrame;
    cvReleaseImage(&store.currentImage);

    const double wholeMed = medianUs(whole), compressMed = medianUs(compressOnly);
    const double oursMed = medianUs(oursUs), mogMed = medianUs(mog2Us);
    std::printf("capture bench: %d frames of a moving 320x240 scene, one OpenCV thread\n", frames);
    std::printf("  whole per-frame work    median %8.1f us\n", wholeMed);
    std::printf("  JPEG compression alone  median %8.1f us\n", compressMed);
    std::printf("  ratio whole / compress         %8.2f   (target <= 1.5)\n", wholeMed / compressMed);
    std::printf(
        "    for scale: a frame copy-in %.1f (a camera's picture is taken over instead), grey %.1f, copy %.1f us "
        "(medians)\n",
        medianUs(resizeUs), medianUs(greyUs), medianUs(copyUs));
    std::printf("  our segmentor           median %8.1f us  (%ld moving pixels in all)\n", oursMed, oursMoving);
    std::printf("  OpenCV MOG2             median %8.1f us  (%ld moving pixels in all)\n", mogMed, mogMoving);
    std::printf("  ratio MOG2 / ours              %8.2f   (target >= 10)\n", mogMed / oursMed);
    std::printf("  pre-buffer, 1200 frames        %8.1f KiB JPEG + %.1f KiB records = %.1f MiB\n", jpegBytes / 1024.0,
        overhead / 1024.0, (jpegBytes + overhead) / 1048576.0);
    std::printf("  average frame                  %8.1f KiB\n", jpegBytes / 1200.0 / 1024.0);
    return 0;
}
