#pragma once
// What the capture tests share: a look at the frame store, a capture loop
// on a thread of its own, and a record of the camera's state changes.

#include "capture/CameraCapture.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include <opencv2/imgcodecs.hpp>

namespace sentrel::testing {

using capture::CameraCapture;
using capture::CameraStateChange;
using capture::CameraStateListener;

struct Snapshot {
    std::size_t records = 0;
    std::size_t newerThan = 0; // records stamped after the given tick
    bool hasCurrentImage = false;
    double currentImageSum = 0;
    int maxChangedPixels = 0;
    std::uint32_t newestStamp = 0;
    double newestRecordSum = 0; // of the newest record's decoded picture
};

// Ticks compared across the counter's wrap.
inline bool after(std::uint32_t tick, std::uint32_t reference)
{
    return static_cast<std::int32_t>(tick - reference) > 0;
}

inline Snapshot snapshot(platform::Mutex& frameLock, std::uint32_t since)
{
    std::lock_guard lock(frameLock);
    const FrameStore* store = FrameStore::instance();
    Snapshot s;
    s.records = store->preBuffer.size();
    for (const JpegFrame* frame : store->preBuffer) {
        if (after(frame->timestamp, since))
            ++s.newerThan;
        s.maxChangedPixels = std::max(s.maxChangedPixels, frame->changedPixels);
    }
    if (!store->preBuffer.empty()) {
        const JpegFrame* newest = store->preBuffer.back();
        s.newestStamp = newest->timestamp;
        const cv::Mat picture
            = cv::imdecode(cv::Mat(1, static_cast<int>(newest->size), CV_8U, newest->data), cv::IMREAD_COLOR);
        s.newestRecordSum = picture.empty() ? 0 : cv::sum(picture)[0];
    }
    if (store->currentImage) {
        s.hasCurrentImage = true;
        EXPECT_EQ(store->currentImage->width, 320);
        EXPECT_EQ(store->currentImage->height, 240);
        EXPECT_EQ(store->currentImage->nChannels, 3);
        s.currentImageSum = cvSum(store->currentImage).val[0];
    }
    return s;
}

// Records stamped after `from` and up to `to`.
inline std::size_t recordsBetween(platform::Mutex& frameLock, std::uint32_t from, std::uint32_t to)
{
    std::lock_guard lock(frameLock);
    return static_cast<std::size_t>(
        std::count_if(FrameStore::instance()->preBuffer.begin(), FrameStore::instance()->preBuffer.end(),
            [&](const JpegFrame* f) { return after(f->timestamp, from) && !after(f->timestamp, to); }));
}

// The capture loop on its own thread, stopped and joined at the end.
class CaptureRun {
public:
    CaptureRun(CameraCapture& capture, int deviceIndex)
        : capture_(capture)
    {
        capture_.setCaptureEndEvent(&endEvent);
        capture_.prepareRun();
        thread_ = std::thread([this, deviceIndex] { capture_.captureLoop(deviceIndex); });
    }
    ~CaptureRun()
    {
        capture_.stop();
        thread_.join();
    }
    platform::Event endEvent { platform::ResetMode::Auto, platform::InitialState::NonSignalled };

private:
    CameraCapture& capture_;
    std::thread thread_;
};

// The state changes a capture object tells, each with its tick.
class StateLog {
public:
    struct Entry {
        CameraStateChange change;
        std::uint32_t tick;
    };

    CameraStateListener listener()
    {
        return [this](const CameraStateChange& change) {
            std::lock_guard lock(lock_);
            entries_.push_back({ change, platform::getTickCount() });
        };
    }
    std::vector<Entry> entries() const
    {
        std::lock_guard lock(lock_);
        return entries_;
    }
    std::size_t size() const
    {
        std::lock_guard lock(lock_);
        return entries_.size();
    }

private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

} // namespace sentrel::testing
