#pragma once
// One open encoder of libx264orvi: libx264 with baseline-profile settings, a
// BGR to I420 converter, the parameter sets, and either the caller's NAL
// slots or an MP4 file as output. The exported operations (Operations.cpp)
// check their arguments and forward here. One thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <x264.h> // needs <cstdint> first

#include "encoder/EncoderContext.h"
#include "platform/Owned.h"
#include "x264orvi/Mp4Writer.h"

struct SwsContext;

struct EncoderPicture {
    x264_picture_t picture;
};

namespace x264orvi {

struct EncoderSettings {
    int width = 0;
    int height = 0;
    int frameRate = 0;
    int keymin = 0;
    int keymax = 0;
    float qcomp = 0.0f;
    int bitrateKbps = 0;
    std::string fileName; // empty: NAL slot output

    // Whether the values lie in the ranges the interface promises to take.
    bool valid() const;
};

} // namespace x264orvi

struct OrviEncoder {
public:
    // Null when libx264, the converter or the file cannot be set up, or the
    // parameter sets would not fit their buffers; the reason is logged.
    static std::unique_ptr<OrviEncoder> open(const x264orvi::EncoderSettings& settings);

    ~OrviEncoder();
    OrviEncoder(const OrviEncoder&) = delete;
    OrviEncoder& operator=(const OrviEncoder&) = delete;

    std::int32_t output() const { return file_ ? kEncoderOutputFile : kEncoderOutputSlots; }
    std::span<const std::uint8_t> sps() const { return sps_; }
    std::span<const std::uint8_t> pps() const { return pps_; }

    // Converts a BGR image of the encoder's size; null when it does not fit.
    EncoderPicture* convert(const IplImage* image);
    bool ownsPicture(const EncoderPicture* picture) const { return picture == &picture_; }

    // Encodes the converted picture into the first empty slot of context.
    bool encodeToSlots(EncoderContext& context);
    // The next picture encoded into the slots is an IDR picture, which a
    // client that has just joined can decode at once.
    void requestKeyFrame() { keyFrameRequested_ = true; }
    // Encodes the converted picture as frame frameIndex of the file.
    bool encodeToFile(std::int64_t frameIndex);
    // Drains the frames libx264 still holds and completes the file.
    bool finish(std::int64_t frameCount);
    bool finished() const { return !file_ || file_->finished(); }
    // The frame count a close without finish completes the file with.
    std::int64_t framesGiven() const { return lastIndex_ + 1; }

private:
    static void closeX264(x264_t* encoder) noexcept { x264_encoder_close(encoder); }
    static void freeConverter(SwsContext* converter) noexcept;
    using OwnedX264 = platform::Owned<x264_t, closeX264>;
    using OwnedConverter = platform::Owned<SwsContext, freeConverter>;

    OrviEncoder() = default;
    bool writeFrame(const x264_nal_t* nals, int count, int frameBytes, const x264_picture_t& coded);

    int width_ = 0;
    int height_ = 0;
    OwnedX264 x264_;
    OwnedConverter converter_;
    EncoderPicture picture_ {};
    bool pictureAllocated_ = false;
    std::vector<std::uint8_t> sps_; // bare NAL units
    std::vector<std::uint8_t> pps_;
    std::unique_ptr<x264orvi::Mp4Writer> file_; // null: slot output
    std::int64_t lastIndex_ = -1; // file output: the last frame index given
    std::int64_t livePts_ = 0; // slot output: pictures encoded so far
    bool keyFrameRequested_ = false;
};
