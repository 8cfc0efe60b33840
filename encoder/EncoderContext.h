#pragma once
// The interface of the H.264 encoder library libx264orvi.so, shared by the
// live stream (the framer and the session description) and the clip
// recorder of the CGI module.
//
// A caller owns an EncoderContext: it zeroes it before first use, points its
// work area at a 2000-byte buffer and, for the live stream, its four NAL
// slots at buffers of width x height x 3 bytes each. One encoder is used by
// one thread at a time; different encoders are independent.
//
// Two ways of output, chosen by encoderOpen:
//   - no file name: every encoded frame is one bare NAL unit (one-byte NAL
//     header first, no start code) put into the first empty NAL slot; the
//     parameter sets are read separately and not repeated in the stream.
//   - a file name: frames go into an MP4 file, completed by encoderFinish.

#include <cstdint>

#include <opencv2/core/types_c.h>

#if defined(__GNUC__)
#define X264ORVI_API __attribute__((visibility("default")))
#else
#define X264ORVI_API
#endif

extern "C" {

struct OrviEncoder; // one open encoder; opaque
struct EncoderPicture; // an encoder input picture; opaque, owned by its encoder

inline constexpr int kEncoderNalSlots = 4;
// The size the work area must have.
inline constexpr int kEncoderWorkAreaBytes = 2000;
// The parameter-set buffers of the session description are this large; the
// library never produces a longer parameter set.
inline constexpr int kEncoderParameterSetBytes = 100;

// Values encoderOpen returns and encoderEncode/encoderFinish take back.
inline constexpr std::int32_t kEncoderOutputSlots = 0;
inline constexpr std::int32_t kEncoderOutputFile = 1;

struct EncoderContext {
    OrviEncoder* handle; // null = not open; set by encoderOpen
    unsigned char* workArea; // caller's 2000-byte buffer for the library
    std::int32_t frameRate; // the framer's frame rate; the library ignores it
    IplImage* inputImage; // what encoderPicture converts next: 8-bit BGR
    unsigned char* nalSlot[kEncoderNalSlots]; // caller's buffers, or null
    std::int32_t nalLength[kEncoderNalSlots]; // bytes in the matching slot; 0 = empty
};

// Opens an encoder for width x height BGR pictures (both even, 16..4096) at
// frameRate (1..120) frames per second, a key frame at least every keymax
// and at most every keymin frames (0 <= keymin <= keymax, keymax >= 1),
// quantiser curve compression qcomp (0.0..1.0) and bitrateKbps (>= 1),
// baseline profile. With fileName (not null, not empty) the frames go into
// that MP4 file, created or truncated here.
// On success sets context->handle and returns kEncoderOutputFile or
// kEncoderOutputSlots; on failure (bad arguments, a context that is already
// open, no encoder, a file that cannot be written) leaves handle null and
// returns 0.
X264ORVI_API std::int32_t encoderOpen(EncoderContext* context, std::int32_t width, std::int32_t height,
    std::int32_t frameRate, std::int32_t keymin, std::int32_t keymax, float qcomp, std::int32_t bitrateKbps,
    const char* fileName);

// Copy the sequence (0x67 first) or picture (0x68 first) parameter set NAL
// unit, without start code, to destination and store its length. They never
// exceed kEncoderParameterSetBytes; with a null handle *length becomes 0 and
// nothing is written.
X264ORVI_API void encoderGetSps(unsigned char* destination, std::int32_t* length, OrviEncoder* handle);
X264ORVI_API void encoderGetPps(unsigned char* destination, std::int32_t* length, OrviEncoder* handle);

// Converts context->inputImage (8-bit, 3 channels BGR, the encoder's size)
// into the encoder's input picture and returns it; null when the context is
// not open or the image does not fit. The picture stays the encoder's and is
// overwritten by the next call; the image may change once this returns.
X264ORVI_API EncoderPicture* encoderPicture(EncoderContext* context);

// Encodes picture (from encoderPicture of the same context). output is the
// value encoderOpen returned. File output: frameIndex is the picture's
// position in frames from the start of the clip and must grow from call to
// call (gaps leave the time of the missing pictures empty). Slot output:
// frameIndex is ignored and the NAL unit goes into the first empty slot.
// Returns non-zero on success; 0 on a mismatch of context, picture or
// output, an index that does not grow, no empty slot, or a failed write.
X264ORVI_API std::int32_t encoderEncode(
    EncoderContext* context, EncoderPicture* picture, std::int32_t output, std::int32_t frameIndex);

// File output: writes the frames the encoder still holds and completes the
// file, so that it lasts frameCount frames (at least up to the last picture
// given). Returns non-zero when the file is complete. Once per encoder.
X264ORVI_API std::int32_t encoderFinish(EncoderContext* context, std::int32_t output, std::int32_t frameCount);

// Closes the encoder (a file not yet finished is finished here) and frees
// it. The handle is invalid afterwards; a null handle is ignored.
X264ORVI_API void encoderClose(OrviEncoder* handle);

} // extern "C"

extern "C" {

// Asks for a key frame: the next picture encoderEncode encodes (slot output)
// is an IDR picture, with which a decoder that joins a running stream can
// start. The parameter sets stay those encoderGetSps/encoderGetPps gave.
// Returns non-zero when the request is taken; 0 for a context that is not
// open or writes a file. Same thread rules as encoderEncode.
X264ORVI_API std::int32_t encoderRequestKeyFrame(EncoderContext* context);

} // extern "C"
