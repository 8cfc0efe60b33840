/*
 * Writes an MP4 clip of one H.264 stream through libavformat. create checks the parameter sets,
 * stores them as the stream's avcC extradata, opens the file and writes the header. write then
 * holds each packet back until the next pts gives its duration, and writeHeld rescales that packet
 * from frame units to the muxer's time base and writes it. finish flushes the last held packet
 * with a duration reaching endPts, then writes the trailer. After any failed write, failed_ makes
 * later writes and finish return false.
 */
#include "x264orvi/Mp4Writer.h"

#include "platform/Log.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace x264orvi {
namespace {

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_make_error_string(text, sizeof text, code);
    return text;
}

// The avcC record MP4 keeps the parameter sets in: one SPS, one PPS and
// 4-byte NAL lengths, as our samples carry them.
std::vector<std::uint8_t> avcConfiguration(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps)
{
    // Bytes 1 to 3 of the SPS, after its NAL header byte, are profile, compatibility and level, so
    // the SPS needs at least 4 bytes.
    std::vector<std::uint8_t> record { 1, sps[1], sps[2], sps[3], 0xFF, 0xE1 };
    // Both lengths are stored as 16-bit big-endian values, hence the 0xFFFF limit in create.
    record.push_back(static_cast<std::uint8_t>(sps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(sps.size()));
    record.insert(record.end(), sps.begin(), sps.end());
    record.push_back(1);
    record.push_back(static_cast<std::uint8_t>(pps.size() >> 8));
    record.push_back(static_cast<std::uint8_t>(pps.size()));
    record.insert(record.end(), pps.begin(), pps.end());
    return record;
}

} // namespace

void Mp4Writer::closeOutput(AVFormatContext* format) noexcept
{
    if (format->pb)
        avio_closep(&format->pb);
    avformat_free_context(format);
}

std::unique_ptr<Mp4Writer> Mp4Writer::create(const std::string& path, int width, int height, int frameRate,
    std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps)
{
    // These bounds keep the sps[1..3] reads and the 16-bit lengths of avcConfiguration in range.
    if (sps.size() < 4 || pps.empty() || sps.size() > 0xFFFF || pps.size() > 0xFFFF)
        return nullptr;

    AVFormatContext* raw = nullptr;
    const int allocated = avformat_alloc_output_context2(&raw, nullptr, "mp4", path.c_str());
    // Wrapped before the check, so every early return below frees the context, and pb once
    // avio_open has set it.
    OwnedFormat format(raw);
    if (allocated < 0 || !format) {
        platform::logf(platform::LogLevel::Error, "x264orvi", "no MP4 muxer: %s", errorText(allocated).c_str());
        return nullptr;
    }

    AVStream* stream = avformat_new_stream(format.get(), nullptr);
    if (!stream)
        return nullptr;
    // Callers count time in frames: at 25 fps one unit of pts or dts is 1/25 s.
    const AVRational frameTime { 1, frameRate };
    stream->time_base = frameTime;
    stream->avg_frame_rate = AVRational { frameRate, 1 };
    AVCodecParameters* parameters = stream->codecpar;
    parameters->codec_type = AVMEDIA_TYPE_VIDEO;
    parameters->codec_id = AV_CODEC_ID_H264;
    parameters->width = width;
    parameters->height = height;
    parameters->format = AV_PIX_FMT_YUV420P;

    const std::vector<std::uint8_t> record = avcConfiguration(sps, pps);
    // Freed with the stream's parameters by avformat_free_context.
    parameters->extradata = static_cast<std::uint8_t*>(av_mallocz(record.size() + AV_INPUT_BUFFER_PADDING_SIZE));
    if (!parameters->extradata)
        return nullptr;
    std::memcpy(parameters->extradata, record.data(), record.size());
    parameters->extradata_size = static_cast<int>(record.size());

    const int opened = avio_open(&format->pb, path.c_str(), AVIO_FLAG_WRITE);
    if (opened < 0) {
        platform::logf(
            platform::LogLevel::Error, "x264orvi", "cannot write %s: %s", path.c_str(), errorText(opened).c_str());
        return nullptr;
    }
    // The muxer picks its own time base for the stream here.
    const int header = avformat_write_header(format.get(), nullptr);
    if (header < 0) {
        platform::logf(
            platform::LogLevel::Error, "x264orvi", "cannot start %s: %s", path.c_str(), errorText(header).c_str());
        // Resetting closes the file before it is removed.
        format.reset();
        std::remove(path.c_str());
        return nullptr;
    }
    return std::unique_ptr<Mp4Writer>(new Mp4Writer(std::move(format), stream, frameTime, path));
}

Mp4Writer::Mp4Writer(OwnedFormat format, AVStream* stream, AVRational frameTime, std::string path)
    : format_(std::move(format))
    , stream_(stream)
    , frameTime_(frameTime)
    , path_(std::move(path))
{
}

Mp4Writer::~Mp4Writer() = default;

bool Mp4Writer::write(std::span<const std::uint8_t> sample, std::int64_t pts, std::int64_t dts, bool keyFrame)
{
    // lastPts_ starts at -1, so the first pts may be 0; a pts that does not grow is refused.
    if (failed_ || finished_ || sample.empty() || pts <= lastPts_)
        return false;
    OwnedPacket packet(av_packet_alloc());
    if (!packet || av_new_packet(packet.get(), static_cast<int>(sample.size())) < 0)
        return false;
    std::memcpy(packet->data, sample.data(), sample.size());
    packet->pts = pts;
    packet->dts = dts;
    if (keyFrame)
        packet->flags |= AV_PKT_FLAG_KEY;

    // The held frame lasts until this one: held pts 3 and new pts 5 give a duration of 2. When
    // that write fails, the new packet is dropped too.
    if (held_ && !writeHeld(pts - held_->pts))
        return false;
    held_ = std::move(packet);
    lastPts_ = pts;
    return true;
}

bool Mp4Writer::writeHeld(std::int64_t durationFrames)
{
    held_->duration = durationFrames;
    held_->stream_index = stream_->index;
    // For example, if the muxer chose 1/12800 at 25 fps, pts 2 becomes 1024.
    av_packet_rescale_ts(held_.get(), frameTime_, stream_->time_base);
    const int written = av_write_frame(format_.get(), held_.get());
    // Cleared even on failure, so a frame that failed to write is not tried again.
    held_.reset();
    if (written < 0) {
        platform::logf(
            platform::LogLevel::Error, "x264orvi", "cannot write to %s: %s", path_.c_str(), errorText(written).c_str());
        failed_ = true;
        return false;
    }
    return true;
}

bool Mp4Writer::finish(std::int64_t endPts)
{
    if (finished_)
        return false;
    // Set first, so even a failed finish cannot run twice, and write refuses from now on.
    finished_ = true;
    // The duration stays at least 1: with the held pts at 10 and endPts 10, the last frame still
    // lasts one frame.
    if (held_ && !writeHeld(std::max<std::int64_t>(1, endPts - held_->pts)))
        return false;
    if (failed_)
        return false;
    const int trailer = av_write_trailer(format_.get());
    // The file is closed even when the trailer fails; the trailer's error is the one logged.
    const int closed = avio_closep(&format_->pb);
    if (trailer < 0 || closed < 0) {
        platform::logf(platform::LogLevel::Error, "x264orvi", "cannot complete %s: %s", path_.c_str(),
            errorText(trailer < 0 ? trailer : closed).c_str());
        failed_ = true;
        return false;
    }
    return true;
}

} // namespace x264orvi
