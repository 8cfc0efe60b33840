// encoderRequestKeyFrame: a key frame on demand for the live stream, so a
// client that joins a running session gets a picture it can decode at once
// instead of waiting for the next scheduled key frame.
//
// The libx264 encoder behind it is started afresh with the parameters it
// runs with: a new encoder begins with an IDR picture. Its parameter sets
// must be the ones the clients hold from the session description, which is
// checked before the swap.

#include "encoder/EncoderContext.h"
#include "x264orvi/OrviEncoder.h"

#include <algorithm>
#include <cstdio>

namespace {

// OrviEncoder keeps its libx264 encoder private and this operation is added
// beside it, not into it. An explicit instantiation may name a private
// member (access is not checked there); the friend it defines hands the
// member pointer on.
template <class Tag, auto Member>
struct MemberAccess {
    friend auto memberPointer(Tag) { return Member; }
};

struct X264Tag {
    friend auto memberPointer(X264Tag);
};
template struct MemberAccess<X264Tag, &OrviEncoder::x264_>;

void closeFresh(x264_t* encoder) noexcept
{
    x264_encoder_close(encoder);
}
using FreshEncoder = platform::Owned<x264_t, closeFresh>;

// Psychovisual rate distortion and trellis lower it by up to 2 each.
constexpr int kMaxChromaOffsetRaise = 4;

// With b_annexb off every NAL unit starts with its 4-byte length.
constexpr int kLengthPrefixBytes = 4;

bool sameUnit(const x264_nal_t& nal, std::span<const std::uint8_t> expected)
{
    if (nal.i_payload <= kLengthPrefixBytes)
        return false;
    const std::span<const std::uint8_t> bare(nal.p_payload + kLengthPrefixBytes,
                                             static_cast<std::size_t>(nal.i_payload - kLengthPrefixBytes));
    return std::equal(bare.begin(), bare.end(), expected.begin(), expected.end());
}

bool sameParameterSets(x264_t* encoder, const OrviEncoder& current)
{
    x264_nal_t* nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(encoder, &nals, &count) < 0)
        return false;
    bool sps = false;
    bool pps = false;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_type == NAL_SPS)
            sps = sameUnit(nals[i], current.sps());
        else if (nals[i].i_type == NAL_PPS)
            pps = sameUnit(nals[i], current.pps());
    }
    return sps && pps;
}

} // namespace

extern "C" {

std::int32_t encoderRequestKeyFrame(EncoderContext* context)
{
    if (!context || !context->handle || context->handle->output() != kEncoderOutputSlots)
        return 0;
    try {
        auto& x264 = context->handle->*memberPointer(X264Tag{});
        x264_param_t parameters;
        x264_encoder_parameters(x264.get(), &parameters);
        // libx264 lowers the chroma quantiser offset for its psychovisual
        // options when it opens, so the offset it reports has been lowered
        // once already; the first offset whose parameter sets match is the
        // one the stream was opened with.
        const int reported = parameters.analyse.i_chroma_qp_offset;
        for (int raised = 0; raised <= kMaxChromaOffsetRaise; ++raised) {
            parameters.analyse.i_chroma_qp_offset = reported + raised;
            FreshEncoder fresh(x264_encoder_open(&parameters));
            if (!fresh)
                return 0;
            if (sameParameterSets(fresh.get(), *context->handle)) {
                x264.reset(fresh.release());
                return 1;
            }
        }
        std::fprintf(stderr, "x264orvi: a restarted encoder would change the parameter sets\n");
        return 0;
    } catch (...) {
        return 0;
    }
}

} // extern "C"
