// encoderRequestKeyFrame: a key frame on demand for the live stream, so a
// client that joins a running session gets a picture it can decode at once
// instead of waiting for the next scheduled key frame.

#include "encoder/EncoderContext.h"
#include "x264orvi/OrviEncoder.h"

extern "C" {

std::int32_t encoderRequestKeyFrame(EncoderContext* context)
{
    if (!context || !context->handle || context->handle->output() != kEncoderOutputSlots)
        return 0;
    context->handle->requestKeyFrame();
    return 1;
}

} // extern "C"
