#include "capture/CameraCapture.h"

#include "capture/CameraSource.h"
#include "capture/FrameCompressor.h"
#include "capture/PrivacyMask.h"
#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <chrono>
#include <optional>
#include <cstdio>
#include <cstring>
#include <thread>

namespace capture {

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
        std::fprintf(stderr, "capture: the capture thread failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "capture: the capture thread failed\n");
    }
    if (captureEndEvent_)
        captureEndEvent_->set();
}

void CameraCapture::runLoop(int deviceIndex)
{
    std::unique_ptr<CameraSource> camera;
    if (deviceIndex != kNoCamera) {
        std::optional<CameraDevice> device;
        {
            std::lock_guard lock(devicesLock_);
            if (deviceIndex >= 0 && deviceIndex < static_cast<int>(devices_.size()))
                device = devices_[static_cast<std::size_t>(deviceIndex)];
        }
        if (device)
            camera = CameraSource::open(*device);
        if (!camera)
            deviceIndex = kNoCamera;
        else if (stateListener_)
            stateListener_({true, device->name, 0});
    }
    deviceIndex_ = deviceIndex;
    {
        std::lock_guard lock(frameLock_);
        pipeline_->clearWorkingFrame();
    }

    while (running_) {
        const std::uint32_t t0 = platform::getTickCount();
        heartbeat_ = t0;
        IplImage* grabbed = nullptr;
        if (camera) {
            grabbed = camera->queryFrame();
            if (!grabbed) { // the camera is gone or the source has ended
                if (stateListener_)
                    stateListener_({false, {}, 0});
                break;
            }
        }
        {
            std::lock_guard lock(frameLock_);
            if (auto frame = pipeline_->process(*store_, grabbed)) {
                frame->timestamp = platform::getTickCount();
                store_->preBuffer.push_back(frame.release());
                if (store_->preBuffer.size() > kPreBufferFrames) {
                    delete store_->preBuffer.front();
                    store_->preBuffer.pop_front();
                }
            }
        }
        const std::uint32_t elapsed = platform::getTickCount() - t0;
        if (elapsed < kFramePeriodMs)
            std::this_thread::sleep_for(std::chrono::milliseconds(kFramePeriodMs - elapsed));
    }
}

} // namespace capture
