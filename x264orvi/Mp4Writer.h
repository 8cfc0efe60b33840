#pragma once
// An MP4 file of one H.264 video stream, written with libavformat from
// length-prefixed NAL units (the MP4 sample form) and the two parameter sets.
// One thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/Owned.h"

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

namespace x264orvi {

class Mp4Writer {
public:
    // Creates (or truncates) the file at path and writes its header. Times
    // are given in frames of frameRate per second. Null when the file cannot
    // be written (the reason is logged); no file is left behind then.
    static std::unique_ptr<Mp4Writer> create(const std::string& path, int width, int height, int frameRate,
        std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps);

    ~Mp4Writer();
    Mp4Writer(const Mp4Writer&) = delete;
    Mp4Writer& operator=(const Mp4Writer&) = delete;

    // Adds one coded frame (its NAL units with 4-byte length prefixes),
    // presented at pts and decoded at dts (in frames, pts growing). Each
    // frame is held back until the next one arrives, since its duration is
    // known only then.
    bool write(std::span<const std::uint8_t> sample, std::int64_t pts, std::int64_t dts, bool keyFrame);

    // Writes the held frame so that the clip ends at endPts (in frames; at
    // least one frame after the last one) and completes the file. Once.
    bool finish(std::int64_t endPts);

    bool finished() const { return finished_; }
    // The frame after the last one given, or 0.
    std::int64_t nextPts() const { return lastPts_ + 1; }

private:
    static void closeOutput(AVFormatContext* format) noexcept;
    static void freePacket(AVPacket* packet) noexcept { av_packet_free(&packet); }
    using OwnedFormat = platform::Owned<AVFormatContext, closeOutput>;
    using OwnedPacket = platform::Owned<AVPacket, freePacket>;

    Mp4Writer(OwnedFormat format, AVStream* stream, AVRational frameTime, std::string path);
    bool writeHeld(std::int64_t durationFrames);

    OwnedFormat format_;
    AVStream* stream_; // owned by format_
    AVRational frameTime_; // the time base of pts and dts given to us
    std::string path_;
    OwnedPacket held_; // the frame not yet written, in frame units; may be null
    std::int64_t lastPts_ = -1;
    bool failed_ = false;
    bool finished_ = false;
};

} // namespace x264orvi
