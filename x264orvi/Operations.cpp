// The exported operations of libx264orvi. They check what the caller hands
// over and forward to OrviEncoder; no exception leaves the library.

#include "encoder/EncoderContext.h"
#include "x264orvi/OrviEncoder.h"

#include <algorithm>
#include <cstring>

namespace {

void copyParameterSet(std::span<const std::uint8_t> set, unsigned char* destination, std::int32_t* length)
{
    if (!length)
        return;
    // OrviEncoder::open refuses longer sets; the check stays because the
    // destination's size is known only by this promise.
    if (!destination || set.empty() || set.size() > static_cast<std::size_t>(kEncoderParameterSetBytes)) {
        *length = 0;
        return;
    }
    std::memcpy(destination, set.data(), set.size());
    *length = static_cast<std::int32_t>(set.size());
}

} // namespace

extern "C" {

std::int32_t encoderOpen(EncoderContext* context, std::int32_t width, std::int32_t height, std::int32_t frameRate,
    std::int32_t keymin, std::int32_t keymax, float qcomp, std::int32_t bitrateKbps, const char* fileName)
{
    // An open context would lose its encoder.
    if (!context || context->handle)
        return 0;
    try {
        x264orvi::EncoderSettings settings;
        settings.width = width;
        settings.height = height;
        settings.frameRate = frameRate;
        settings.keymin = keymin;
        settings.keymax = keymax;
        settings.qcomp = qcomp;
        settings.bitrateKbps = bitrateKbps;
        if (fileName)
            settings.fileName = fileName;
        std::unique_ptr<OrviEncoder> encoder = OrviEncoder::open(settings);
        if (!encoder)
            return 0;
        const std::int32_t output = encoder->output();
        context->handle = encoder.release(); // the caller owns it until encoderClose
        return output;
    } catch (...) {
        return 0;
    }
}

void encoderGetSps(unsigned char* destination, std::int32_t* length, OrviEncoder* handle)
{
    copyParameterSet(handle ? handle->sps() : std::span<const std::uint8_t> {}, destination, length);
}

void encoderGetPps(unsigned char* destination, std::int32_t* length, OrviEncoder* handle)
{
    copyParameterSet(handle ? handle->pps() : std::span<const std::uint8_t> {}, destination, length);
}

EncoderPicture* encoderPicture(EncoderContext* context)
{
    if (!context || !context->handle)
        return nullptr;
    return context->handle->convert(context->inputImage);
}

std::int32_t encoderEncode(
    EncoderContext* context, EncoderPicture* picture, std::int32_t output, std::int32_t frameIndex)
{
    if (!context || !context->handle || !context->handle->ownsPicture(picture) || output != context->handle->output())
        return 0;
    try {
        if (output == kEncoderOutputFile)
            return frameIndex >= 0 && context->handle->encodeToFile(frameIndex) ? 1 : 0;
        return context->handle->encodeToSlots(*context) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

std::int32_t encoderFinish(EncoderContext* context, std::int32_t output, std::int32_t frameCount)
{
    if (!context || !context->handle || output != kEncoderOutputFile || output != context->handle->output())
        return 0;
    try {
        return context->handle->finish(std::max(0, frameCount)) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}

void encoderClose(OrviEncoder* handle)
{
    if (!handle)
        return;
    try {
        // A file left unfinished would be unreadable: complete it with what it got.
        if (!handle->finished())
            handle->finish(handle->framesGiven());
    } catch (...) {
    }
    delete handle;
}

} // extern "C"
