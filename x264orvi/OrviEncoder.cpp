#include "x264orvi/OrviEncoder.h"

#include "platform/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

extern "C" {
#include <libswscale/swscale.h>
}

namespace x264orvi {

bool EncoderSettings::valid() const
{
    return width >= 16 && width <= 4096 && width % 2 == 0 && height >= 16 && height <= 4096 && height % 2 == 0
        && frameRate >= 1 && frameRate <= 120 && keymin >= 0 && keymax >= 1 && keymin <= keymax && qcomp >= 0.0f
        && qcomp <= 1.0f && bitrateKbps >= 1;
}

namespace {

// With b_annexb off every NAL unit starts with its 4-byte length.
constexpr int kLengthPrefixBytes = 4;

std::span<const std::uint8_t> bareNal(const x264_nal_t& nal)
{
    if (nal.i_payload <= kLengthPrefixBytes)
        return {};
    return { nal.p_payload + kLengthPrefixBytes, static_cast<std::size_t>(nal.i_payload - kLengthPrefixBytes) };
}

// libx264's own messages as lines of our log, not its own writes to stderr.
void logX264(void*, int level, const char* format, va_list arguments)
{
    const platform::LogLevel ours = level <= X264_LOG_ERROR ? platform::LogLevel::Error
        : level == X264_LOG_WARNING                         ? platform::LogLevel::Warning
        : level == X264_LOG_INFO                            ? platform::LogLevel::Info
                                                            : platform::LogLevel::Debug;
    if (!platform::logEnabled(ours))
        return;
    char text[512];
    std::vsnprintf(text, sizeof text, format, arguments);
    platform::logf(ours, "x264orvi", "libx264: %s", text);
}

x264_param_t makeParameters(const EncoderSettings& settings)
{
    const bool live = settings.fileName.empty();
    x264_param_t parameters;
    // The live stream must hand out each picture as soon as it is encoded;
    // the clip may keep frames back for look-ahead and drains them at the end.
    x264_param_default_preset(&parameters, "medium", live ? "zerolatency" : nullptr);
    parameters.i_log_level = X264_LOG_WARNING;
    parameters.pf_log = logX264;
    parameters.i_csp = X264_CSP_I420;
    parameters.i_width = settings.width;
    parameters.i_height = settings.height;
    parameters.i_fps_num = static_cast<std::uint32_t>(settings.frameRate);
    parameters.i_fps_den = 1;
    parameters.i_timebase_num = 1;
    parameters.i_timebase_den = static_cast<std::uint32_t>(settings.frameRate);
    // The clip's frame indices may skip damaged pictures: rate control then
    // follows the time stamps. The live stream is one picture per interval.
    parameters.b_vfr_input = live ? 0 : 1;
    parameters.i_keyint_max = settings.keymax;
    parameters.i_keyint_min = settings.keymin;
    parameters.rc.i_rc_method = X264_RC_ABR;
    parameters.rc.i_bitrate = settings.bitrateKbps;
    parameters.rc.f_qcompress = settings.qcomp;
    // Parameter sets are read once (session description, MP4 header) and
    // never repeated in the stream; NAL units carry a length, not a start code.
    parameters.b_repeat_headers = 0;
    parameters.b_annexb = 0;
    if (live) {
        // One slice per picture: every encode yields exactly one NAL unit
        // for the framer's queue, and the stream stays within its rate.
        parameters.i_threads = 1;
        parameters.b_sliced_threads = 0;
        parameters.rc.i_vbv_max_bitrate = settings.bitrateKbps;
        parameters.rc.i_vbv_buffer_size = settings.bitrateKbps;
    }
    return parameters;
}

} // namespace
} // namespace x264orvi

using x264orvi::EncoderSettings;

void OrviEncoder::freeConverter(SwsContext* converter) noexcept
{
    sws_freeContext(converter);
}

std::unique_ptr<OrviEncoder> OrviEncoder::open(const EncoderSettings& settings)
{
    if (!settings.valid())
        return nullptr;
    std::unique_ptr<OrviEncoder> encoder(new OrviEncoder);
    encoder->width_ = settings.width;
    encoder->height_ = settings.height;

    x264_param_t parameters = x264orvi::makeParameters(settings);
    if (x264_param_apply_profile(&parameters, "baseline") < 0)
        return nullptr;
    encoder->x264_.reset(x264_encoder_open(&parameters));
    if (!encoder->x264_) {
        platform::log(platform::LogLevel::Error, "x264orvi", "libx264 refused the settings");
        return nullptr;
    }

    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder->x264_.get(), &nals, &count) < 0)
        return nullptr;
    for (int i = 0; i < count; ++i) {
        const auto nal = x264orvi::bareNal(nals[i]);
        if (nals[i].i_type == NAL_SPS)
            encoder->sps_.assign(nal.begin(), nal.end());
        else if (nals[i].i_type == NAL_PPS)
            encoder->pps_.assign(nal.begin(), nal.end());
    }
    // The session description copies them into fixed buffers of this size.
    if (encoder->sps_.empty() || encoder->pps_.empty() || encoder->sps_.size() > kEncoderParameterSetBytes
        || encoder->pps_.size() > kEncoderParameterSetBytes) {
        platform::logf(platform::LogLevel::Error, "x264orvi", "parameter sets of %zu and %zu bytes do not fit",
            encoder->sps_.size(), encoder->pps_.size());
        return nullptr;
    }

    if (x264_picture_alloc(&encoder->picture_.picture, X264_CSP_I420, settings.width, settings.height) < 0)
        return nullptr;
    encoder->pictureAllocated_ = true;
    encoder->converter_.reset(sws_getContext(settings.width, settings.height, AV_PIX_FMT_BGR24, settings.width,
        settings.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!encoder->converter_)
        return nullptr;

    if (!settings.fileName.empty()) {
        encoder->file_ = x264orvi::Mp4Writer::create(
            settings.fileName, settings.width, settings.height, settings.frameRate, encoder->sps_, encoder->pps_);
        if (!encoder->file_)
            return nullptr;
    }
    return encoder;
}

OrviEncoder::~OrviEncoder()
{
    if (pictureAllocated_)
        x264_picture_clean(&picture_.picture);
}

EncoderPicture* OrviEncoder::convert(const IplImage* image)
{
    if (!image || image->depth != IPL_DEPTH_8U || image->nChannels != 3 || image->width != width_
        || image->height != height_ || !image->imageData || image->widthStep < width_ * 3 || image->dataOrder != 0)
        return nullptr;
    const auto* source = reinterpret_cast<const std::uint8_t*>(image->imageData);
    const std::uint8_t* const sourcePlanes[1] = { source };
    const int sourceStrides[1] = { image->widthStep };
    x264_image_t& target = picture_.picture.img;
    if (sws_scale(converter_.get(), sourcePlanes, sourceStrides, 0, height_, target.plane, target.i_stride) != height_)
        return nullptr;
    return &picture_;
}

bool OrviEncoder::encodeToSlots(EncoderContext& context)
{
    picture_.picture.i_pts = livePts_++;
    picture_.picture.i_type = keyFrameRequested_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    keyFrameRequested_ = false;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t coded;
    if (x264_encoder_encode(x264_.get(), &nals, &count, &picture_.picture, &coded) < 0)
        return false;

    // All units of the picture or none: a stream with half a picture would
    // break every picture that refers to it.
    int empty = 0;
    for (int slot = 0; slot < kEncoderNalSlots; ++slot)
        if (context.nalSlot[slot] && context.nalLength[slot] == 0)
            ++empty;
    if (count > empty)
        return false;
    // A slot holds width x height x 3 bytes; no coded picture of these
    // settings comes near that, but a unit that did is dropped, not copied.
    const std::size_t slotBytes = static_cast<std::size_t>(width_) * height_ * 3;
    for (int i = 0; i < count; ++i)
        if (x264orvi::bareNal(nals[i]).size() > slotBytes)
            return false;

    int slot = 0;
    for (int i = 0; i < count; ++i) {
        const auto nal = x264orvi::bareNal(nals[i]);
        if (nal.empty())
            continue;
        while (!context.nalSlot[slot] || context.nalLength[slot] != 0)
            ++slot;
        std::memcpy(context.nalSlot[slot], nal.data(), nal.size());
        context.nalLength[slot] = static_cast<std::int32_t>(nal.size());
    }
    return true;
}

bool OrviEncoder::encodeToFile(std::int64_t frameIndex)
{
    if (finished() || frameIndex <= lastIndex_)
        return false;
    picture_.picture.i_pts = frameIndex;
    picture_.picture.i_type = X264_TYPE_AUTO;
    x264_nal_t* nals = nullptr;
    int count = 0;
    x264_picture_t coded;
    const int bytes = x264_encoder_encode(x264_.get(), &nals, &count, &picture_.picture, &coded);
    if (bytes < 0)
        return false;
    lastIndex_ = frameIndex;
    return bytes == 0 || writeFrame(nals, count, bytes, coded);
}

bool OrviEncoder::writeFrame(const x264_nal_t* nals, int count, int frameBytes, const x264_picture_t& coded)
{
    if (count < 1)
        return true;
    // libx264 keeps the units of one picture back to back in one buffer.
    const std::span<const std::uint8_t> sample(nals[0].p_payload, static_cast<std::size_t>(frameBytes));
    return file_->write(sample, coded.i_pts, coded.i_dts, coded.b_keyframe != 0);
}

bool OrviEncoder::finish(std::int64_t frameCount)
{
    if (finished())
        return false;
    bool written = true;
    while (x264_encoder_delayed_frames(x264_.get()) > 0) {
        x264_nal_t* nals = nullptr;
        int count = 0;
        x264_picture_t coded;
        const int bytes = x264_encoder_encode(x264_.get(), &nals, &count, nullptr, &coded);
        if (bytes < 0) {
            written = false;
            break;
        }
        if (bytes > 0 && !writeFrame(nals, count, bytes, coded))
            written = false;
    }
    // The clip lasts as long as the frames given, also when the last ones
    // could not be decoded; never shorter than the frames written.
    const bool completed = file_->finish(std::max<std::int64_t>(frameCount, file_->nextPts()));
    return written && completed;
}
