#include "streaming/myH264Framer.h"

#include "capture/FrameStore.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace streaming {

namespace {

// The frame store's pictures are 320x240 BGR: one slot holds 320 x 240 x 3.
constexpr std::size_t kSlotBytes = 320 * 240 * 3;
// Waits are cut into steps this long so that a cancel or a stop is seen soon.
constexpr int kWaitStepMs = 20;

constexpr std::uint8_t kNalPriorityBits = 0x60;

std::int64_t wallClockMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

} // namespace

encoder::EncoderSettings liveEncoderSettings(int width, int height, const EncodingParameters& parameters)
{
    encoder::EncoderSettings settings;
    settings.width = width;
    settings.height = height;
    settings.frameRate = parameters.fps;
    settings.keymin = parameters.keymin;
    settings.keymax = parameters.keymax;
    settings.qcomp = parameters.qcomp;
    settings.bitrateKbps = parameters.bitrate;
    return settings;
}

std::unique_ptr<myH264Framer> myH264Framer::createNew(platform::Mutex& frameLock, const EncodingParameters& parameters)
{
    return std::unique_ptr<myH264Framer>(new myH264Framer(frameLock, parameters));
}

myH264Framer::myH264Framer(platform::Mutex& frameLock, const EncodingParameters& parameters)
    : frameLock_(frameLock)
    , parameters_(parameters)
{
    for (auto& slot : slots_)
        slot.resize(kSlotBytes);
    ++liveFramers_;
}

myH264Framer::~myH264Framer()
{
    --liveFramers_;
}

void myH264Framer::cancel()
{
    {
        std::lock_guard lock(cancelLock_);
        cancelled_ = true;
    }
    cancelChanged_.notify_all();
}

bool myH264Framer::sleepMs(int ms, const Stopping& stopping, Wake wake)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(cancelLock_);
    for (;;) {
        if (cancelled_)
            return false;
        if (wake == Wake::OnKeyFrameRequest && keyFrameRequested_)
            return true;
        lock.unlock();
        const bool stop = stopping && stopping();
        lock.lock();
        if (stop)
            return false;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end)
            return true;
        cancelChanged_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(kWaitStepMs)));
    }
}

bool myH264Framer::openEncoder()
{
    int width = 0;
    int height = 0;
    {
        // The capture thread may replace the image: its size is read under the lock.
        std::lock_guard lock(frameLock_);
        const IplImage* image = FrameStore::instance()->currentImage;
        if (!image)
            return false;
        width = image->width;
        height = image->height;
    }
    // The library writes up to width x height x 3 bytes into a slot.
    const auto slotBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 3;
    if (slotBytes > slots_[0].size())
        for (auto& slot : slots_)
            slot.resize(slotBytes);
    encoder_ = encoder::EncoderSession::open(liveEncoderSettings(width, height, parameters_));
    if (!encoder_)
        return false;
    for (int i = 0; i < kEncoderNalSlots; ++i)
        encoder_->context().nalSlot[i] = slots_[i].data();
    return true;
}

bool myH264Framer::encodeCurrentImage()
{
    EncoderContext& context = encoder_->context();
    EncoderPicture* picture = nullptr;
    {
        std::lock_guard lock(frameLock_);
        IplImage* image = FrameStore::instance()->currentImage;
        if (!image)
            return false;
        context.inputImage = image;
        picture = encoderPicture(&context);
        // The image stays the capture thread's; the picture is a copy.
        context.inputImage = nullptr;
    }
    return picture && encoderEncode(&context, picture, encoder_->output(), 0) != 0;
}

bool myH264Framer::takeKeyFrameRequest()
{
    if (!keyFrameRequested_.exchange(false))
        return false;
    // Up to the third unit the stream is still at its opening key frame.
    if (counter_ <= 3)
        return false;
    EncoderContext& context = encoder_->context();
    if (!encoderRequestKeyFrame(&context))
        return false;
    // The queued pictures lead only up to the key frame: skipping them costs
    // the clients already watching nothing, and the new one sees the key
    // frame next instead of after them.
    for (int i = 0; i < kEncoderNalSlots; ++i)
        context.nalLength[i] = 0;
    return true;
}

std::optional<myH264Framer::Delivery> myH264Framer::doGetNextFrame(const SinkBuffer& sink, const Stopping& stopping)
{
    // An encoder that cannot be opened is tried again a frame interval later,
    // not at once: a tight retry loop would hold a processor for nothing.
    while (!encoder_) {
        if (openEncoder())
            break;
        if (!sleepMs(frameIntervalMs(), stopping))
            return std::nullopt;
    }
    EncoderContext& context = encoder_->context();

    if (counter_ == 0) {
        encoderGetSps(context.nalSlot[0], &context.nalLength[0], encoder_->handle());
        encoderGetPps(context.nalSlot[1], &context.nalLength[1], encoder_->handle());
    }
    const bool keyFrameRequested = takeKeyFrameRequest();

    // One fresh picture per request, until the last slot is filled. The wait
    // is for a picture that could not be had; a queue that is simply not
    // full yet is filled at once.
    for (;;) {
        const bool encoded = encodeCurrentImage();
        if (encoded && context.nalLength[kEncoderNalSlots - 1] != 0)
            break;
        if (!encoded && !sleepMs(frameIntervalMs(), stopping))
            return std::nullopt;
    }

    Delivery delivery;
    delivery.frameSize = static_cast<std::size_t>(context.nalLength[0]);
    std::uint8_t* destination = sink(delivery.frameSize);
    if (!destination)
        return std::nullopt; // the unit stays queued for the next request
    counter_ = counter_ > 15 ? 5 : counter_ + 1;
    std::memcpy(destination, context.nalSlot[0], delivery.frameSize);
    if (delivery.frameSize > 0) {
        destination[0] |= kNalPriorityBits;
        delivery.nalType = destination[0] & 0x1f;
    }
    // Shift the queue: the buffer of slot 0 becomes the empty last slot.
    unsigned char* sent = context.nalSlot[0];
    for (int i = 0; i + 1 < kEncoderNalSlots; ++i) {
        context.nalSlot[i] = context.nalSlot[i + 1];
        context.nalLength[i] = context.nalLength[i + 1];
    }
    context.nalSlot[kEncoderNalSlots - 1] = sent;
    context.nalLength[kEncoderNalSlots - 1] = 0;

    const std::int64_t now = wallClockMs();
    if (counter_ == 3)
        baseTimeMs_ = now;
    if (counter_ > 3)
        delivery.presentationTimeMs = now - baseTimeMs_;

    if (counter_ > 2) {
        const int interval = frameIntervalMs();
        const std::uint32_t t = platform::getTickCount();
        // A key frame asked for by a joining client goes out at once: it
        // waits behind nothing, and the viewer sees a picture a frame
        // interval sooner. The units after it keep the pace.
        if (!keyFrameRequested && lastPacingMs_ && static_cast<std::uint32_t>(interval) > t - *lastPacingMs_) {
            // A client that joins meanwhile need not wait for this unit's
            // turn as well as for its key frame.
            if (!sleepMs(interval - static_cast<int>(t - *lastPacingMs_), stopping, Wake::OnKeyFrameRequest))
                return std::nullopt;
        }
        lastPacingMs_ = platform::getTickCount();
    }
    return delivery;
}

} // namespace streaming
