#pragma once
// Keeps the capture loop's camera: reads it through a CameraReader, notices
// when it stops giving pictures (a failed read, or no new frame for 3 s),
// then opens the same camera again every 2 s until it answers. Each round
// of the capture loop asks it what to show. Loss and return are told on
// stderr once each.
//
// A reader given up while stuck in a call is kept until its thread ends;
// no new attempt starts while kMaxAbandonedReaders of them are left, so a
// camera that never returns from its calls costs a bounded number of
// threads. Used by the capture thread only.

#include "capture/CameraDevices.h"
#include "capture/CameraReader.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core/mat.hpp>

namespace capture {

// No new frame for this long and the camera counts as gone.
inline constexpr std::uint32_t kCameraStallMs = 3000;
// A gone camera is opened again this often.
inline constexpr std::uint32_t kCameraReopenPeriodMs = 2000;
// An attempt to open again that has not returned after this long is given
// up, and another one started (opening a pipeline can take seconds).
inline constexpr std::uint32_t kCameraOpenLimitMs = 10000;
inline constexpr std::size_t kMaxAbandonedReaders = 3;

class CameraKeeper {
public:
    enum class Show {
        Frame, // the new frame the round took
        Black, // a black frame
        Wait, // nothing yet: wait for the camera's next frame
    };
    enum class Change { None, Opened, NotOpened, Lost, Back };
    struct Round {
        Show show = Show::Black;
        Change change = Change::None;
        std::uint32_t goneMs = 0; // with Back: since the last picture before the loss
    };

    // A keeper of `device` as the camera list gave it. Reopening a V4L2
    // device lists the devices under `deviceFolder` again and picks the one
    // with the same identity; other sources are simply opened again.
    static std::unique_ptr<CameraKeeper> forDevice(
        const CameraDevice& device, const std::string& deviceFolder = "/dev");

    // What follows a first open that fails: black frames for good (a
    // webcam that cannot be opened), or attempts every
    // kCameraReopenPeriodMs as after a loss (a configured source: a network
    // camera may not answer yet while it or the network comes up).
    enum class FirstFailure { Final, TryAgain };

    // Starts opening the camera with `opener`; `reopener` opens it after a
    // loss. Both are called on readers' threads. `name` is for the log.
    CameraKeeper(std::string name, CameraReader::Opener opener, CameraReader::Opener reopener,
        FirstFailure firstFailure = FirstFailure::Final);
    ~CameraKeeper();
    CameraKeeper(const CameraKeeper&) = delete;
    CameraKeeper& operator=(const CameraKeeper&) = delete;

    // One round of the capture loop at tick `now`: what to show (a Frame is
    // moved into `frame`) and what changed. Until the first open returns
    // the rounds wait (black after kCameraOpenLimitMs); NotOpened means the
    // first open failed, and rounds after it show black until, with
    // FirstFailure::TryAgain, an attempt opens it (Opened, with its frame).
    Round next(cv::Mat& frame, std::uint32_t now);

    // After a Wait round: waits up to `timeoutMs` for the camera's next
    // frame or change of state.
    void waitForFrame(std::uint32_t timeoutMs);

    // Stops every reader and waits up to `timeoutMs` in all for their
    // threads to close their cameras; those still inside a call are left
    // to end by themselves.
    void stopReaders(std::uint32_t timeoutMs);

    const std::string& name() const noexcept { return name_; }

    // Readers given up whose threads have not ended yet.
    std::size_t abandonedReaders() const noexcept { return abandoned_.size(); }

private:
    enum class State { Opening, Live, Gone, NeverOpened };

    Round live(cv::Mat& frame, std::uint32_t now);
    Round gone(cv::Mat& frame, std::uint32_t now);
    void abandon(std::unique_ptr<CameraReader> reader);
    void pruneAbandoned();

    std::string name_;
    CameraReader::Opener reopener_;
    FirstFailure firstFailure_;
    State state_ = State::Opening;
    bool everOpened_ = false;
    std::unique_ptr<CameraReader> reader_; // the camera in use (Opening, Live)
    std::unique_ptr<CameraReader> attempt_; // an attempt to open again (Gone)
    std::vector<std::unique_ptr<CameraReader>> abandoned_;
    bool openStarted_ = false;
    std::uint32_t openStartedAt_ = 0; // Opening: tick of the first round
    std::uint32_t lastFrameAt_ = 0; // Live: tick of the last frame (or of the open)
    std::uint32_t goneSince_ = 0; // Gone: tick of the last frame before the loss, or of the failed first open
    std::uint32_t nextAttemptAt_ = 0; // Gone
    std::uint32_t attemptStartedAt_ = 0;
    std::uint32_t attemptOpenedAt_ = 0;
    bool attemptOpened_ = false;
};

} // namespace capture
