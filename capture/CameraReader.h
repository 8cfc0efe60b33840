#pragma once
// Reads one camera on a thread of its own, so a camera that blocks, in
// opening or in reading, holds up neither the capture loop nor its stop.
// The thread opens the camera and keeps one frame for the capture thread to
// take: a live source is grabbed as fast as it gives frames (no backlog
// builds up in it) and the first frame after each take is copied out; a
// video file gives its next frame only after the last one was taken, so it
// plays at the loop's pace. Reads wait 0.1 s at a time, so a stopped
// reader's thread ends within that even when the camera gives nothing.
//
// Owned by the capture thread, which alone calls its methods. Everything
// the reading thread touches is held by that thread too (shared ownership):
// a reader destroyed while its thread is stuck in a call (an opener that
// blocks) leaves the thread behind with only what it owns, and the thread
// ends by itself when the call returns. It never touches the frame store.

#include "capture/CameraSource.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include <opencv2/core/mat.hpp>

namespace capture {

class CameraReader {
public:
    // Opens the camera; null when it cannot be opened. Called on the
    // reading thread.
    using Opener = std::function<std::unique_ptr<CameraSource>()>;

    enum class Status {
        Opening, // the opener has not returned yet
        NotOpened, // the opener gave no camera
        Open, // frames are being read
        Ended, // a read failed
    };

    // Starts the reading thread.
    explicit CameraReader(Opener opener);
    // Asks the thread to end and does not wait for it: a thread inside the
    // opener or a read is left to end when that call returns.
    ~CameraReader();
    CameraReader(const CameraReader&) = delete;
    CameraReader& operator=(const CameraReader&) = delete;

    Status status() const;

    // Asks the thread to end without letting go of it: it ends when the
    // call it is in returns, and reads no further frame.
    void stop();

    // Moves the frame read since the last take into `frame` and lets the
    // thread read the next into the picture `frame` held before (its
    // buffer is reused); false when there is none yet.
    bool take(cv::Mat& frame);

    // Waits up to `timeoutMs` for a frame to take or a change of status.
    void waitForFrame(std::uint32_t timeoutMs);

    // Whether the reading thread has finished (it no longer holds the
    // camera).
    bool finished() const;

    // Waits up to `timeoutMs` for the thread to finish; whether it has.
    bool waitFinished(std::uint32_t timeoutMs);

private:
    struct Shared;
    static void read(const std::shared_ptr<Shared>& shared);

    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

} // namespace capture
