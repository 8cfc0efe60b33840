/*
 * Drives one camera through Opening, Live, Gone and NeverOpened, one next() per capture round,
 * timed only by the tick the caller passes. Each open runs inside a CameraReader; a reader that
 * fails, stalls or is replaced is stopped and parked in abandoned_ until its thread finishes.
 * While Gone, one reopen attempt runs at a time and becomes the live reader only after it delivers
 * a frame.
 */
#include "capture/CameraKeeper.h"

#include "platform/Log.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace capture {
namespace {

// Whether tick `now` has reached tick `at`, across the counter's wrap.
bool reached(std::uint32_t now, std::uint32_t at)
{
    // The signed difference stays correct across the 32-bit wrap while the ticks are under about
    // 24 days apart: now 5 and at 0xFFFFFFF0 give 21, so reached.
    return static_cast<std::int32_t>(now - at) >= 0;
}

} // namespace

std::unique_ptr<CameraKeeper> CameraKeeper::forDevice(const CameraDevice& device, const std::string& deviceFolder)
{
    CameraReader::Opener opener = [device] { return CameraSource::open(device); };
    CameraReader::Opener reopener;
    if (device.kind == CameraDevice::Kind::V4l2) {
        // Plugged in again, the camera may have another node number.
        reopener = [device, deviceFolder]() -> std::unique_ptr<CameraSource> {
            const auto found = findCamera(listV4l2Cameras(deviceFolder), device);
            // When no listed camera has the same identity, nothing is opened and null is returned.
            return found ? CameraSource::open(*found, CameraSource::OpenFailure::Quiet) : nullptr;
        };
    } else {
        reopener = [device] { return CameraSource::open(device, CameraSource::OpenFailure::Quiet); };
    }
    return std::make_unique<CameraKeeper>(device.name, std::move(opener), std::move(reopener),
        device.kind == CameraDevice::Kind::Configured ? FirstFailure::TryAgain : FirstFailure::Final);
}

CameraKeeper::CameraKeeper(
    std::string name, CameraReader::Opener opener, CameraReader::Opener reopener, FirstFailure firstFailure)
    : name_(std::move(name))
    , reopener_(std::move(reopener))
    , firstFailure_(firstFailure)
    , reader_(std::make_unique<CameraReader>(std::move(opener)))
{
}

CameraKeeper::~CameraKeeper() = default;

CameraKeeper::Round CameraKeeper::next(cv::Mat& frame, std::uint32_t now)
{
    // Pruning first leaves in abandoned_ only readers whose threads still run, which the limit in
    // gone() counts.
    pruneAbandoned();
    switch (state_) {
    case State::Opening:
        switch (reader_->status()) {
        case CameraReader::Status::Opening:
            // As before any camera opened, no frames yet; but an open that
            // takes this long leaves readers of the store none, so black.
            if (!openStarted_) {
                // The wait is timed from the first round that sees the reader opening: a first
                // round at tick 1000 shows black from tick 11000.
                openStarted_ = true;
                openStartedAt_ = now;
            }
            return { reached(now, openStartedAt_ + kCameraOpenLimitMs) ? Show::Black : Show::Wait, Change::None, 0 };
        case CameraReader::Status::NotOpened:
            abandon(std::move(reader_));
            if (firstFailure_ == FirstFailure::Final) {
                state_ = State::NeverOpened;
                return { Show::Black, Change::NotOpened, 0 };
            }
            platform::logf(platform::LogLevel::Warning, "capture",
                "camera \"%s\" did not open; showing black frames and trying again every %u s", name_.c_str(),
                kCameraReopenPeriodMs / 1000);
            state_ = State::Gone;
            // For a source whose first open failed, the gone time counts from this round and the
            // first attempt starts 2 s later.
            goneSince_ = now;
            nextAttemptAt_ = now + kCameraReopenPeriodMs;
            return { Show::Black, Change::NotOpened, 0 };
        case CameraReader::Status::Open:
        // A reader that already Ended also counts as opened; the next round's live() reports Lost
        // unless a frame is waiting.
        case CameraReader::Status::Ended:
            // The stall clock starts with the open; the frame comes next round.
            state_ = State::Live;
            everOpened_ = true;
            lastFrameAt_ = now;
            return { Show::Wait, Change::Opened, 0 };
        }
        break;
    case State::Live:
        return live(frame, now);
    case State::Gone:
        return gone(frame, now);
    case State::NeverOpened:
        break;
    }
    return { Show::Black, Change::None, 0 };
}

CameraKeeper::Round CameraKeeper::live(cv::Mat& frame, std::uint32_t now)
{
    if (reader_->take(frame)) {
        lastFrameAt_ = now;
        return { Show::Frame, Change::None, 0 };
    }
    // Without a frame, rounds wait until the reader ends or 3 s pass: a last frame at 1000 gives
    // Wait through 3999 and Lost at 4000.
    if (reader_->status() != CameraReader::Status::Ended && !reached(now, lastFrameAt_ + kCameraStallMs))
        return { Show::Wait, Change::None, 0 };

    platform::logf(platform::LogLevel::Warning, "capture",
        "camera \"%s\" gives no pictures; showing black frames and trying again every %u s", name_.c_str(),
        kCameraReopenPeriodMs / 1000);
    abandon(std::move(reader_));
    state_ = State::Gone;
    // Counting from the last frame makes the reported gone time include the 3 s of stalling.
    goneSince_ = lastFrameAt_;
    nextAttemptAt_ = now + kCameraReopenPeriodMs;
    return { Show::Black, Change::Lost, 0 };
}

CameraKeeper::Round CameraKeeper::gone(cv::Mat& frame, std::uint32_t now)
{
    if (attempt_) {
        if (attempt_->take(frame)) {
            const std::uint32_t goneMs = now - goneSince_;
            reader_ = std::move(attempt_);
            state_ = State::Live;
            lastFrameAt_ = now;
            // A source whose first open failed was never live, so its first success reports Opened
            // with zero gone time instead of Back.
            if (!std::exchange(everOpened_, true)) {
                platform::logf(platform::LogLevel::Info, "capture", "camera \"%s\" opened after %.1f s", name_.c_str(),
                    goneMs / 1000.0);
                return { Show::Frame, Change::Opened, 0 };
            }
            platform::logf(platform::LogLevel::Info, "capture", "camera \"%s\" is back after %.1f s", name_.c_str(),
                goneMs / 1000.0);
            return { Show::Frame, Change::Back, goneMs };
        }
        bool giveUp = false;
        switch (attempt_->status()) {
        case CameraReader::Status::NotOpened:
        case CameraReader::Status::Ended:
            giveUp = true;
            break;
        case CameraReader::Status::Open:
            // An attempt that is open but gives no frame gets 3 s from the first round that sees
            // it open.
            if (!attemptOpened_) {
                attemptOpened_ = true;
                attemptOpenedAt_ = now;
            }
            giveUp = reached(now, attemptOpenedAt_ + kCameraStallMs);
            break;
        case CameraReader::Status::Opening:
            giveUp = reached(now, attemptStartedAt_ + kCameraOpenLimitMs);
            break;
        }
        // With too many stuck readers left behind, a stuck attempt is kept:
        // it may yet answer.
        if (giveUp && (attempt_->finished() || abandoned_.size() < kMaxAbandonedReaders))
            abandon(std::move(attempt_));
    }
    // nextAttemptAt_ counts from the previous attempt's start, so an attempt given up at the 10 s
    // open limit is replaced in the same round.
    if (!attempt_ && reached(now, nextAttemptAt_) && abandoned_.size() < kMaxAbandonedReaders) {
        attempt_ = std::make_unique<CameraReader>(reopener_);
        attemptStartedAt_ = now;
        attemptOpened_ = false;
        nextAttemptAt_ = now + kCameraReopenPeriodMs;
    }
    return { Show::Black, Change::None, 0 };
}

void CameraKeeper::waitForFrame(std::uint32_t timeoutMs)
{
    if ((state_ == State::Live || state_ == State::Opening) && reader_)
        reader_->waitForFrame(timeoutMs);
}

void CameraKeeper::stopReaders(std::uint32_t timeoutMs)
{
    if (reader_)
        abandon(std::move(reader_));
    if (attempt_)
        abandon(std::move(attempt_));
    state_ = State::NeverOpened; // no further rounds read anything
    // One deadline is shared by all readers, so the whole wait stays within timeoutMs; readers
    // reached after it get a zero wait.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (const auto& reader : abandoned_) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        reader->waitFinished(static_cast<std::uint32_t>(std::max<long long>(left.count(), 0)));
    }
    pruneAbandoned();
}

void CameraKeeper::abandon(std::unique_ptr<CameraReader> reader)
{
    // The reader is told to stop before it is parked; its thread may still be in a call until
    // pruneAbandoned reaps it.
    reader->stop();
    abandoned_.push_back(std::move(reader));
}

void CameraKeeper::pruneAbandoned()
{
    // A finished reader's thread has let go of its camera: destroying the
    // reader joins it at once.
    abandoned_.erase(std::remove_if(abandoned_.begin(), abandoned_.end(),
                         [](const std::unique_ptr<CameraReader>& r) { return r->finished(); }),
        abandoned_.end());
}

} // namespace capture
