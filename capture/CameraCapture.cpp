#include "capture/CameraCapture.h"

#include "capture/CameraKeeper.h"
#include "capture/FrameCompressor.h"
#include "capture/PrivacyMask.h"
#include "platform/Event.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace capture {
namespace {

// How long the end of a run waits for its camera readers to close their
// cameras.
constexpr std::uint32_t kReaderEndWaitMs = 300;

} // namespace

CameraCapture::CameraCapture(platform::Mutex& frameLock, const std::string& privacyMaskPath)
    : frameLock_(frameLock)
{
    std::lock_guard lock(frameLock_);
    store_ = FrameStore::instance();
    if (!store_->privacyMask)
        store_->privacyMask = loadPrivacyMask(privacyMaskPath, kFrameWidth, kFrameHeight).release();

    pipeline_ = std::make_unique<FramePipeline>(kFrameWidth, kFrameHeight);

    // Every black frame compresses to the same bytes: compress once, copy.
    const auto black = compressFrame(pipeline_->workingFrame());
    for (std::size_t i = 0; i < kPreBufferFrames; ++i) {
        auto frame = std::make_unique<JpegFrame>();
        if (black) {
            frame->data = new unsigned char[black->size];
            std::memcpy(frame->data, black->data, black->size);
            frame->size = black->size;
        }
        frame->timestamp = platform::getTickCount();
        store_->preBuffer.push_back(frame.release());
    }
}

CameraCapture::~CameraCapture()
{
    if (lastCamera_)
        lastCamera_->stopReaders(kReaderEndWaitMs * 2);
    lastCamera_.reset();
    std::lock_guard lock(frameLock_);
    releaseIplImage(store_->currentImage);
    store_->currentImage = nullptr;
    for (JpegFrame* frame : store_->preBuffer)
        delete frame;
    store_->preBuffer.clear();
    delete store_->unmaskedFrame;
    store_->unmaskedFrame = nullptr;
    releaseIplImage(store_->privacyMask);
    store_->privacyMask = nullptr;
}

void CameraCapture::setExtraSources(std::vector<CameraDevice> sources)
{
    std::lock_guard lock(devicesLock_);
    extraSources_ = std::move(sources);
}

int CameraCapture::countDevices(std::vector<std::string>& names)
{
    std::vector<CameraDevice> devices = listV4l2Cameras();
    std::lock_guard lock(devicesLock_);
    devices.insert(devices.end(), extraSources_.begin(), extraSources_.end());
    names.clear();
    for (const auto& device : devices)
        names.push_back(device.name);
    devices_ = std::move(devices);
    return static_cast<int>(devices_.size());
}

void CameraCapture::captureLoop(int deviceIndex)
{
    try {
        runLoop(deviceIndex);
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Error, "capture", "the capture thread failed: %s", e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, "capture", "the capture thread failed");
    }
    if (captureEndEvent_)
        captureEndEvent_->set();
}

void CameraCapture::runLoop(int deviceIndex)
{
    lastCamera_.reset(); // readers of the last run still in a call are let go
    std::unique_ptr<CameraKeeper> camera;
    if (deviceIndex != kNoCamera) {
        std::optional<CameraDevice> device;
        {
            std::lock_guard lock(devicesLock_);
            if (deviceIndex >= 0 && deviceIndex < static_cast<int>(devices_.size()))
                device = devices_[static_cast<std::size_t>(deviceIndex)];
        }
        if (device)
            camera = CameraKeeper::forDevice(*device);
    }
    deviceIndex_ = kNoCamera; // until the camera has opened
    live_ = false;
    clearWorkingFrame();

    cv::Mat frame;
    while (running_) {
        const std::uint32_t t0 = platform::getTickCount();
        heartbeat_ = t0;
        CameraKeeper::Show show = CameraKeeper::Show::Black;
        if (camera) {
            const CameraKeeper::Round round = camera->next(frame, t0);
            show = round.show;
            switch (round.change) {
            case CameraKeeper::Change::None:
                break;
            case CameraKeeper::Change::Opened:
                deviceIndex_ = deviceIndex;
                live_ = true;
                if (stateListener_)
                    stateListener_({ true, camera->name(), 0 });
                break;
            case CameraKeeper::Change::NotOpened:
                // As without a camera from the start: black frames. A
                // configured source is tried again by the keeper and
                // reported Opened when it answers.
                break;
            case CameraKeeper::Change::Lost:
                live_ = false;
                clearWorkingFrame(); // the last picture is not shown as if live
                if (stateListener_)
                    stateListener_({ false, camera->name(), 0 });
                break;
            case CameraKeeper::Change::Back:
                live_ = true;
                if (stateListener_)
                    stateListener_({ true, camera->name(), round.goneMs });
                break;
            }
        }
        if (show == CameraKeeper::Show::Wait) {
            // A live camera between frames: no black frame, but the loop
            // keeps its rounds for the heartbeat and stop().
            camera->waitForFrame(kFramePeriodMs);
            continue;
        }
        storeFrame(show == CameraKeeper::Show::Frame ? &frame : nullptr);
        const std::uint32_t elapsed = platform::getTickCount() - t0;
        if (elapsed < kFramePeriodMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kFramePeriodMs - elapsed));
    }
    live_ = false;
    if (camera) {
        // A reader between two frames closes its camera at once, so the
        // next run can open it again; one stuck in a call is waited for
        // only briefly, and again when this object goes.
        camera->stopReaders(kReaderEndWaitMs);
        lastCamera_ = std::move(camera);
    }
}

void CameraCapture::storeFrame(cv::Mat* grabbed)
{
    std::lock_guard lock(frameLock_);
    auto frame = grabbed ? pipeline_->process(*store_, *grabbed) : pipeline_->process(*store_, nullptr);
    if (frame) {
        frame->timestamp = platform::getTickCount();
        store_->preBuffer.push_back(frame.release());
        if (store_->preBuffer.size() > kPreBufferFrames) {
            delete store_->preBuffer.front();
            store_->preBuffer.pop_front();
        }
    }
}

void CameraCapture::clearWorkingFrame()
{
    std::lock_guard lock(frameLock_);
    pipeline_->clearWorkingFrame();
}

} // namespace capture
