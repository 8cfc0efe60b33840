#include "capture/CameraReader.h"

#include "platform/Log.h"
#include "platform/ThreadName.h"

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace capture {
namespace {

// How long a read waits before the thread looks whether it is to stop.
constexpr std::uint32_t kReadSliceMs = 100;

} // namespace

struct CameraReader::Shared {
    explicit Shared(Opener o)
        : opener(std::move(o))
    {
    }

    Opener opener; // the reading thread's only

    mutable std::mutex lock;
    std::condition_variable changed;
    Status status = Status::Opening; // guarded by lock
    cv::Mat frame; // guarded by lock; valid while hasFrame
    // The picture the loop gave back with its last take: the next one is
    // converted into it, so no frame costs a new buffer. Guarded by lock.
    cv::Mat spare;
    bool hasFrame = false; // guarded by lock
    bool stopping = false; // guarded by lock
    bool finished = false; // guarded by lock
};

CameraReader::CameraReader(Opener opener)
    : shared_(std::make_shared<Shared>(std::move(opener)))
{
    thread_ = std::thread([shared = shared_] {
        platform::nameThisThread("camera-reader");
        read(shared);
    });
}

CameraReader::~CameraReader()
{
    stop();
    const bool finished = this->finished();
    // A finished thread is past its last use of the shared state; one still
    // inside the camera is let go.
    if (finished)
        thread_.join();
    else
        thread_.detach();
}

void CameraReader::read(const std::shared_ptr<Shared>& shared)
{
    std::unique_ptr<CameraSource> source;
    try {
        source = shared->opener();
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Warning, "capture", "opening the camera failed: %s", e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Warning, "capture", "opening the camera failed");
    }
    {
        std::lock_guard lock(shared->lock);
        shared->status = source ? Status::Open : Status::NotOpened;
    }
    shared->changed.notify_all();

    if (source) {
        const bool paced = source->paced();
        for (;;) {
            {
                // A file gives its next frame once the last one is taken; a
                // live source is drained as it goes, so no backlog builds up.
                std::unique_lock lock(shared->lock);
                if (paced)
                    shared->changed.wait(lock, [&] { return shared->stopping || !shared->hasFrame; });
                if (shared->stopping)
                    break;
            }
            // Reads wait a slice at a time, so a source that gives nothing
            // never holds up the end of the thread.
            CameraSource::Grab grabbed = CameraSource::Grab::Ended;
            try {
                grabbed = source->grab(kReadSliceMs);
            } catch (...) {
                // Taken as a failed read: the capture loop reopens the camera.
            }
            if (grabbed == CameraSource::Grab::Waiting)
                continue;
            bool ok = grabbed == CameraSource::Grab::Frame;
            bool wanted = false;
            if (ok) {
                std::lock_guard lock(shared->lock);
                // Only a frame the loop will take is decoded.
                wanted = !shared->hasFrame && !shared->stopping;
            }
            cv::Mat fresh;
            if (wanted) {
                {
                    std::lock_guard lock(shared->lock);
                    fresh = std::move(shared->spare);
                }
                // Written over only when nobody else still looks at it.
                if (fresh.u && fresh.u->refcount > 1)
                    fresh.release();
                try {
                    ok = source->retrieve(fresh);
                } catch (...) {
                    ok = false;
                }
            }
            {
                std::lock_guard lock(shared->lock);
                if (!ok) {
                    shared->status = Status::Ended;
                } else if (wanted) {
                    shared->frame = std::move(fresh);
                    shared->hasFrame = true;
                }
            }
            shared->changed.notify_all();
            if (!ok)
                break;
        }
    }
    source.reset(); // the camera is closed on the thread that used it
    {
        std::lock_guard lock(shared->lock);
        shared->finished = true;
    }
    shared->changed.notify_all();
}

CameraReader::Status CameraReader::status() const
{
    std::lock_guard lock(shared_->lock);
    return shared_->status;
}

void CameraReader::stop()
{
    {
        std::lock_guard lock(shared_->lock);
        shared_->stopping = true;
    }
    shared_->changed.notify_all();
}

bool CameraReader::take(cv::Mat& frame)
{
    {
        std::lock_guard lock(shared_->lock);
        if (!shared_->hasFrame)
            return false;
        cv::Mat given = std::move(frame);
        frame = std::move(shared_->frame);
        shared_->frame = cv::Mat();
        shared_->spare = std::move(given);
        shared_->hasFrame = false;
    }
    shared_->changed.notify_all();
    return true;
}

void CameraReader::waitForFrame(std::uint32_t timeoutMs)
{
    std::unique_lock lock(shared_->lock);
    const Status before = shared_->status;
    shared_->changed.wait_for(
        lock, std::chrono::milliseconds(timeoutMs), [&] { return shared_->hasFrame || shared_->status != before; });
}

bool CameraReader::finished() const
{
    std::lock_guard lock(shared_->lock);
    return shared_->finished;
}

bool CameraReader::waitFinished(std::uint32_t timeoutMs)
{
    std::unique_lock lock(shared_->lock);
    return shared_->changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return shared_->finished; });
}

} // namespace capture
