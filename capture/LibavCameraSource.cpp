#include "capture/LibavCameraSource.h"

#include "platform/Log.h"
#include "platform/Owned.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include <glib.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

namespace capture {
namespace {

using Clock = std::chrono::steady_clock;

void closeInput(AVFormatContext* input)
{
    avformat_close_input(&input);
}

void freeDecoder(AVCodecContext* decoder)
{
    avcodec_free_context(&decoder);
}

void freeFrame(AVFrame* frame)
{
    av_frame_free(&frame);
}

void freePacket(AVPacket* packet)
{
    av_packet_free(&packet);
}

using OwnedInput = platform::Owned<AVFormatContext, closeInput>;
using OwnedDecoder = platform::Owned<AVCodecContext, freeDecoder>;
using OwnedFrame = platform::Owned<AVFrame, freeFrame>;
using OwnedPacket = platform::Owned<AVPacket, freePacket>;
using OwnedConverter = platform::Owned<SwsContext, sws_freeContext>;
using OwnedText = platform::Owned<gchar, g_free>;

// libav's calls block on sockets and files; each returns AVERROR_EXIT once
// the deadline it watches has passed.
struct Deadline {
    Clock::time_point at = Clock::time_point::max();
};

int deadlinePassed(void* opaque)
{
    return Clock::now() >= static_cast<const Deadline*>(opaque)->at ? 1 : 0;
}

std::string errorText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// libav's own lines join ours on stderr, at debug level: a lossy stream
// makes its decoder complain several times a second.
void logLibavLine(void* object, int level, const char* format, va_list arguments)
{
    if (level > av_log_get_level())
        return;
    thread_local std::string pending;
    thread_local int printPrefix = 1;
    char piece[512];
    av_log_format_line2(object, level, format, arguments, piece, sizeof piece, &printPrefix);
    pending += piece;
    if (pending.empty() || pending.back() != '\n')
        return;
    pending.pop_back();
    platform::logf(level <= AV_LOG_FATAL ? platform::LogLevel::Error : platform::LogLevel::Debug, "capture",
        "libav: %s", pending.c_str());
    pending.clear();
}

// What libavformat is given to open: a file: URI becomes its path, and a
// path is marked as one, so that "clip:1.mp4" is never taken for a
// protocol.
std::string inputName(const std::string& location)
{
    if (location.rfind("file:", 0) == 0) {
        OwnedText path(g_filename_from_uri(location.c_str(), nullptr, nullptr));
        return path ? "file:" + std::string(path.get()) : location;
    }
    return location.find("://") == std::string::npos ? "file:" + location : location;
}

// The planar format a deprecated full-range "J" format stands for.
AVPixelFormat withoutRange(AVPixelFormat format, bool& fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        fullRange = true;
        return AV_PIX_FMT_YUV440P;
    default:
        return format;
    }
}

// Opens and probes `location`, within the deadline.
platform::Result<OwnedInput> openInput(const std::string& location, Deadline& deadline, const char* transport = nullptr)
{
    AVFormatContext* input = avformat_alloc_context();
    if (!input)
        return platform::Failure { "out of memory" };
    input->interrupt_callback = { deadlinePassed, &deadline };
    AVDictionary* options = nullptr;
    if (transport)
        av_dict_set(&options, "rtsp_transport", transport, 0);
    // On failure the context is freed by the call.
    int status = avformat_open_input(&input, inputName(location).c_str(), nullptr, &options);
    av_dict_free(&options);
    if (status < 0)
        return platform::Failure { status == AVERROR_EXIT
                ? "no answer within " + std::to_string(CameraSource::kOpenTimeoutMs / 1000) + " s"
                : errorText(status) };
    OwnedInput owned(input);
    status = avformat_find_stream_info(input, nullptr);
    if (status < 0)
        return platform::Failure { status == AVERROR_EXIT
                ? "no picture within " + std::to_string(CameraSource::kOpenTimeoutMs / 1000) + " s"
                : errorText(status) };
    return owned;
}

} // namespace

struct LibavCameraSource::Parts {
    std::string location; // for log lines
    Deadline deadline; // watched by the input's calls: declared before it
    OwnedInput input;
    OwnedDecoder decoder;
    OwnedPacket packet;
    OwnedFrame frame; // the picture decoded last
    OwnedConverter converter;
    // What the converter was set up for: pictures of one stream rarely
    // change, and setting it up builds tables.
    struct Conversion {
        int width = 0;
        int height = 0;
        AVPixelFormat format = AV_PIX_FMT_NONE;
        bool fullRange = false;
        bool bt709 = false;
        bool operator==(const Conversion&) const = default;
    } conversion;
    int stream = -1;
    AVRational timeBase {};
    bool pending = false; // `frame` holds a picture not yet handed out
    bool grabbed = false; // `frame` holds the picture grab() handed out
    bool draining = false; // the input ended; the decoder gives what it holds
    bool ended = false;
    bool paced = false;
    // A paced file plays at its own rate from its first picture on.
    std::optional<Clock::time_point> startedAt;
    std::int64_t firstPts = 0;
};

platform::Result<std::unique_ptr<CameraSource>> LibavCameraSource::open(const std::string& location)
{
    static std::once_flag logRouted;
    std::call_once(logRouted, [] { av_log_set_callback(logLibavLine); });

    auto parts = std::make_unique<Parts>();
    parts->location = location;
    parts->deadline.at = Clock::now() + std::chrono::milliseconds(kOpenTimeoutMs);
    auto opened = openInput(location, parts->deadline);
    // An RTSP server that refuses the UDP set-up (a firewall, a server
    // busy preparing its stream) often takes the stream over TCP, as
    // GStreamer's RTSP source falls back to it.
    if (!opened.ok() && location.rfind("rtsp", 0) == 0 && Clock::now() < parts->deadline.at)
        opened = openInput(location, parts->deadline, "tcp");
    if (!opened.ok())
        return platform::Failure { opened.error() };
    parts->input = std::move(opened.value());
    AVFormatContext* const input = parts->input.get();

    const AVCodec* codec = nullptr;
    parts->stream = av_find_best_stream(input, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
    if (parts->stream < 0 || !codec)
        return platform::Failure { parts->stream == AVERROR_DECODER_NOT_FOUND ? "no decoder for its video"
                                                                              : "no video in it" };
    // Only the pictures are read: the demuxer drops every other stream.
    for (unsigned i = 0; i < input->nb_streams; ++i) {
        if (static_cast<int>(i) != parts->stream)
            input->streams[i]->discard = AVDISCARD_ALL;
    }
    const AVStream* video = input->streams[parts->stream];
    parts->timeBase = video->time_base;
    parts->decoder.reset(avcodec_alloc_context3(codec));
    parts->frame.reset(av_frame_alloc());
    parts->packet.reset(av_packet_alloc());
    if (!parts->decoder || !parts->frame || !parts->packet)
        return platform::Failure { "out of memory" };
    int status = avcodec_parameters_to_context(parts->decoder.get(), video->codecpar);
    // One thread: a camera's pictures are small, and every frame thread
    // would hold a picture back.
    parts->decoder->thread_count = 1;
    parts->decoder->flags |= AV_CODEC_FLAG_LOW_DELAY;
    if (status >= 0)
        status = avcodec_open2(parts->decoder.get(), codec, nullptr);
    if (status < 0)
        return platform::Failure { "decoder: " + errorText(status) };
    // A source of known length (a file, also over HTTP) is read at the
    // reader's pace and loses no frame; a live one is read as it comes.
    parts->paced = input->duration != AV_NOPTS_VALUE && input->duration > 0;
    return std::unique_ptr<CameraSource>(new LibavCameraSource(std::move(parts)));
}

LibavCameraSource::LibavCameraSource(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts))
{
}

LibavCameraSource::~LibavCameraSource() = default;

bool LibavCameraSource::paced() const noexcept
{
    return parts_->paced;
}

CameraSource::Grab LibavCameraSource::end(const std::string& reason, bool error)
{
    parts_->ended = true;
    platform::logf(error ? platform::LogLevel::Warning : platform::LogLevel::Info, "capture", "camera %s: %s",
        parts_->location.c_str(), reason.c_str());
    return Grab::Ended;
}

CameraSource::Grab LibavCameraSource::decodeNext()
{
    Parts& p = *parts_;
    for (;;) {
        int status = avcodec_receive_frame(p.decoder.get(), p.frame.get());
        if (status == 0) {
            p.pending = true;
            return Grab::Frame;
        }
        if (status == AVERROR_EOF)
            return end("end of stream", false);
        if (status != AVERROR(EAGAIN))
            return end("decoder: " + errorText(status), true);
        if (p.draining)
            return end("end of stream", false);

        status = av_read_frame(p.input.get(), p.packet.get());
        if (status == AVERROR_EXIT || (status == AVERROR(EAGAIN) && Clock::now() >= p.deadline.at))
            return Grab::Waiting;
        if (status == AVERROR(EAGAIN))
            continue;
        if (status == AVERROR_EOF) {
            // What the decoder still holds comes out before its end.
            avcodec_send_packet(p.decoder.get(), nullptr);
            p.draining = true;
            continue;
        }
        if (status < 0)
            return end(errorText(status), true);
        if (p.packet->stream_index == p.stream) {
            status = avcodec_send_packet(p.decoder.get(), p.packet.get());
            // A damaged packet (a lost one before it, a stream joined
            // between key frames) costs its picture, not the source.
            if (status < 0 && status != AVERROR_INVALIDDATA && status != AVERROR(EAGAIN)) {
                av_packet_unref(p.packet.get());
                return end("decoder: " + errorText(status), true);
            }
        }
        av_packet_unref(p.packet.get());
    }
}

CameraSource::Grab LibavCameraSource::grab(std::uint32_t timeoutMs)
{
    Parts& p = *parts_;
    if (p.ended)
        return Grab::Ended;
    if (p.grabbed) {
        av_frame_unref(p.frame.get());
        p.grabbed = false;
    }
    p.deadline.at = Clock::now() + std::chrono::milliseconds(timeoutMs);
    if (!p.pending) {
        const Grab decoded = decodeNext();
        if (decoded != Grab::Frame)
            return decoded;
    }
    if (p.paced) {
        // A file's picture is handed out at its time, counted from the
        // first one's.
        const std::int64_t pts = p.frame->best_effort_timestamp;
        if (!p.startedAt) {
            p.startedAt = Clock::now();
            p.firstPts = pts == AV_NOPTS_VALUE ? 0 : pts;
        }
        if (pts != AV_NOPTS_VALUE) {
            const auto offset = std::chrono::microseconds(av_rescale_q(pts - p.firstPts, p.timeBase, { 1, 1000000 }));
            const auto due = *p.startedAt + offset;
            if (due > p.deadline.at) {
                std::this_thread::sleep_until(p.deadline.at);
                return Grab::Waiting;
            }
            std::this_thread::sleep_until(due);
        }
    }
    p.pending = false;
    p.grabbed = true;
    return Grab::Frame;
}

bool LibavCameraSource::retrieve(cv::Mat& frame)
{
    Parts& p = *parts_;
    if (!p.grabbed)
        return false;
    p.grabbed = false;
    AVFrame* picture = p.frame.get();
    Parts::Conversion wanted;
    wanted.width = picture->width;
    wanted.height = picture->height;
    wanted.fullRange = picture->color_range == AVCOL_RANGE_JPEG;
    wanted.format = withoutRange(static_cast<AVPixelFormat>(picture->format), wanted.fullRange);
    wanted.bt709 = picture->colorspace == AVCOL_SPC_BT709;
    if (!p.converter || !(wanted == p.conversion)) {
        // Same size: the conversion only changes the colour model.
        p.converter.reset(sws_getContext(wanted.width, wanted.height, wanted.format, wanted.width, wanted.height,
            AV_PIX_FMT_BGR24, SWS_POINT, nullptr, nullptr, nullptr));
        if (!p.converter) {
            av_frame_unref(picture);
            return false;
        }
        const int* coefficients = sws_getCoefficients(wanted.bt709 ? SWS_CS_ITU709 : SWS_CS_ITU601);
        sws_setColorspaceDetails(
            p.converter.get(), coefficients, wanted.fullRange ? 1 : 0, coefficients, 1, 0, 1 << 16, 1 << 16);
        p.conversion = wanted;
    }
    frame.create(picture->height, picture->width, CV_8UC3);
    std::uint8_t* planes[4] = { frame.data, nullptr, nullptr, nullptr };
    const int strides[4] = { static_cast<int>(frame.step[0]), 0, 0, 0 };
    sws_scale(p.converter.get(), picture->data, picture->linesize, 0, picture->height, planes, strides);
    av_frame_unref(picture);
    return true;
}

} // namespace capture
