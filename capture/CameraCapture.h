#pragma once
// The capture object: counts the cameras and runs the capture thread that,
// at most ten times a second, takes a frame, scales it to 320x240, applies
// the privacy mask, runs motion detection, publishes it as the current image
// and appends it, compressed, to the 1200-frame pre-buffer. Without a
// camera, and while the camera gives no pictures, the loop keeps producing
// black frames every 100 ms, so readers always find frames; a camera that
// went away is opened again until it answers.
//
// Owned by the program's MonitoringCore, built and stopped on its main (UI)
// thread; captureLoop runs on the capture thread. The frame lock and the end
// event are MonitoringCore's and must outlive this object.

#include "capture/CameraDevices.h"
#include "capture/FramePipeline.h"
#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace platform {
class Event;
class Mutex;
} // namespace platform

namespace capture {

class CameraKeeper;

inline constexpr int kFrameWidth = 320;
inline constexpr int kFrameHeight = 240;
inline constexpr std::size_t kPreBufferFrames = 1200;
inline constexpr std::uint32_t kFramePeriodMs = 100;
// Device index meaning "no camera": the loop produces black frames.
inline constexpr int kNoCamera = -10;
inline constexpr const char* kCaptureEndEventName = "Capture Thread Event";
inline constexpr const char* kPrivacyMaskFile = "privacy.jpg";

// A camera that starts or stops giving pictures.
struct CameraStateChange {
    bool live = false;
    std::string name; // the camera's name as the camera list shows it
    std::uint32_t goneMs = 0; // with live: how long it was gone (0 when first opened)
};
using CameraStateListener = std::function<void(const CameraStateChange&)>;

class CameraCapture {
public:
    // Loads the privacy mask from `privacyMaskPath` when present and fills
    // the pre-buffer with 1200 black frames, each stamped when it was made.
    explicit CameraCapture(platform::Mutex& frameLock, const std::string& privacyMaskPath = kPrivacyMaskFile);
    // Call only after the capture thread has ended. Empties the store,
    // after waiting briefly for camera readers still finishing.
    ~CameraCapture();
    CameraCapture(const CameraCapture&) = delete;
    CameraCapture& operator=(const CameraCapture&) = delete;

    // Further sources (files, URLs, pipelines) counted after the V4L2
    // devices; see parseCameraSources.
    void setExtraSources(std::vector<CameraDevice> sources);

    // Lists the usable cameras (V4L2 devices, then the extra sources), keeps
    // the list for the capture loop and returns how many there are. `names`
    // receives their names. Dialog thread.
    int countDevices(std::vector<std::string>& names);

    // The capture thread's body: runs until stop() (or until anything in it
    // fails), then signals the end event. The camera is opened and read on
    // a reader thread, so a camera that blocks holds up neither the frame
    // lock nor the loop. Until the camera has opened the loop makes no
    // frames (black ones after 10 s). A camera that opened and then gives
    // no new frame (a failed read, or none for 3 s) is shown as black
    // frames and opened again every 2 s; one that cannot be opened at the
    // start is not tried again. `deviceIndex` is a row of the last
    // countDevices() list, or kNoCamera.
    void captureLoop(int deviceIndex);

    // Asks the loop to end within a round (100 ms), whatever the camera
    // does; it then gives its camera readers up to 0.3 s to close the
    // camera. Any thread.
    void stop() noexcept { running_ = false; }

    // Readies another run after a stop(). Call before starting the thread:
    // a stop() made between the start and the loop's first line then still
    // counts.
    void prepareRun() noexcept { running_ = true; }

    // The event the loop signals once when it ends. Set before starting the
    // thread.
    void setCaptureEndEvent(platform::Event* event) noexcept { captureEndEvent_ = event; }

    // The loop's device index once its camera opened (kNoCamera until then,
    // and when none opened). It stays while the camera is gone. Any thread.
    int deviceIndex() const noexcept { return deviceIndex_; }

    // Whether the loop's camera is giving pictures. Any thread.
    bool cameraLive() const noexcept { return live_; }

    // Told on the capture thread when the camera opens, when it stops giving
    // pictures and when it gives them again. Set before starting the thread.
    void setCameraStateListener(CameraStateListener listener) { stateListener_ = std::move(listener); }

    // Tick count of the loop's last round (0 before the first): a watchdog's
    // sign that capture is alive. It advances every round, about every
    // 100 ms, also while the camera is gone or blocks. Any thread.
    std::uint32_t heartbeat() const noexcept { return heartbeat_; }

private:
    void runLoop(int deviceIndex);
    // Processes `grabbed` (null: the working frame as it is) into the store
    // and appends it to the pre-buffer, under the frame lock. The pixels of
    // `grabbed` may be taken over; it is left with others.
    void storeFrame(cv::Mat* grabbed);
    void clearWorkingFrame();

    platform::Mutex& frameLock_;
    FrameStore* store_;
    std::unique_ptr<FramePipeline> pipeline_;
    std::atomic<bool> running_ { true };
    std::atomic<int> deviceIndex_ { kNoCamera };
    std::atomic<bool> live_ { false };
    platform::Event* captureEndEvent_ = nullptr;
    CameraStateListener stateListener_;
    std::atomic<std::uint32_t> heartbeat_ { 0 };
    // The last run's camera, kept after the loop so readers that were still
    // in a call can be waited for at the end. Capture thread, then the
    // destructor.
    std::unique_ptr<CameraKeeper> lastCamera_;

    std::mutex devicesLock_;
    std::vector<CameraDevice> extraSources_; // guarded by devicesLock_
    std::vector<CameraDevice> devices_; // guarded by devicesLock_
};

} // namespace capture
