#pragma once
// The live stream's frame source: each request encodes the frame store's
// current image once more and hands out exactly one H.264 NAL unit (the
// sequence and picture parameter sets first), with a presentation time from
// the wall clock and at most one unit per frame interval.
//
// All clients of a session share one framer. It is driven by one thread at a
// time (the session's streaming thread); requestKeyFrame() and cancel() may
// be called from any thread. Its waits end early once cancel() was called or
// the caller's `stopping` test turns true, so a framer that cannot get a
// picture holds up only its own session.

#include "encoder/EncoderSession.h"
#include "streaming/StreamName.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace platform {
class Mutex;
}

namespace streaming {

// The live stream's encoder settings for pictures of width x height.
encoder::EncoderSettings liveEncoderSettings(int width, int height, const EncodingParameters& parameters);

class myH264Framer {
public:
    // Where a unit goes: returns a buffer of at least `bytes` bytes.
    using SinkBuffer = std::function<std::uint8_t*(std::size_t bytes)>;
    // Polled while waiting; true ends the wait and the request.
    using Stopping = std::function<bool()>;

    struct Delivery {
        std::size_t frameSize = 0; // bytes written to the sink's buffer
        std::int64_t presentationTimeMs = 0; // 0 for the first three units
        std::uint8_t nalType = 0; // the unit's type (low five bits of its first byte)
    };

    // The encoder is opened on the first request. `frameLock` guards the
    // frame store and must outlive the framer.
    static std::unique_ptr<myH264Framer> createNew(platform::Mutex& frameLock, const EncodingParameters& parameters);
    // Closes the encoder if it is open.
    ~myH264Framer();
    myH264Framer(const myH264Framer&) = delete;
    myH264Framer& operator=(const myH264Framer&) = delete;

    // Delivers the next NAL unit into a buffer from `sink` (header byte with
    // bits 0x60 set, no start code). Waits, a frame interval at a time, for
    // an encoder and a picture; returns nothing when stopped meanwhile.
    std::optional<Delivery> doGetNextFrame(const SinkBuffer& sink, const Stopping& stopping = {});

    // The next picture becomes a key frame and goes out next, ahead of the
    // coded pictures still queued, so a client that joins a running session
    // can start decoding within a frame interval. Ignored until the stream
    // has passed its first picture (that one is a key frame already).
    void requestKeyFrame() noexcept { keyFrameRequested_ = true; }

    // Ends the current and every later wait. Any thread.
    void cancel();

    std::uint32_t deliveryCounter() const noexcept { return counter_; }
    // How many framers exist in the process (one per streaming session).
    static int liveFramers() noexcept { return liveFramers_; }
    const EncodingParameters& parameters() const noexcept { return parameters_; }
    int frameIntervalMs() const noexcept { return 1000 / parameters_.fps; }

private:
    myH264Framer(platform::Mutex& frameLock, const EncodingParameters& parameters);

    bool openEncoder();
    // Encodes the current image once into the first empty slot.
    bool encodeCurrentImage();
    // True when a requested key frame is next.
    bool takeKeyFrameRequest();
    enum class Wake { AtTheEnd, OnKeyFrameRequest };
    // False when stopped before the time was up; with OnKeyFrameRequest it
    // also ends (true) as soon as a key frame is asked for.
    bool sleepMs(int ms, const Stopping& stopping, Wake wake = Wake::AtTheEnd);

    platform::Mutex& frameLock_;
    EncodingParameters parameters_;
    std::optional<encoder::EncoderSession> encoder_; // opened on the first request
    std::array<std::vector<std::uint8_t>, kEncoderNalSlots> slots_;
    std::uint32_t counter_ = 0; // units delivered: 1, 2, ... 16, then 5 ... 16
    std::int64_t baseTimeMs_ = 0; // wall clock at the third unit
    std::optional<std::uint32_t> lastPacingMs_; // tick count after the last paced unit
    std::atomic<bool> keyFrameRequested_ { false };

    static inline std::atomic<int> liveFramers_ { 0 };

    std::mutex cancelLock_;
    std::condition_variable cancelChanged_;
    bool cancelled_ = false; // guarded by cancelLock_
};

} // namespace streaming
