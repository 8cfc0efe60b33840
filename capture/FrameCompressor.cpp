#include "capture/FrameCompressor.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>

namespace capture {
namespace {

struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
};

[[noreturn]] void onJpegError(j_common_ptr info)
{
    char message[JMSG_LENGTH_MAX];
    info->err->format_message(info, message);
    std::fprintf(stderr, "capture: JPEG compression failed: %s\n", message);
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// Plain C-style so that a longjmp out of libjpeg skips no destructor.
// On success *out is a malloc'ed buffer of *outBytes bytes.
bool compressToMemory(const IplImage* image, unsigned char** out, unsigned long* outBytes)
{
    jpeg_compress_struct info;
    ErrorManager errors;
    info.err = jpeg_std_error(&errors.base);
    errors.base.error_exit = onJpegError;
    *out = nullptr;
    *outBytes = 0;
    if (setjmp(errors.jump)) {
        jpeg_destroy_compress(&info);
        std::free(*out);
        *out = nullptr;
        return false;
    }
    jpeg_create_compress(&info);
    jpeg_mem_dest(&info, out, outBytes);
    info.image_width = static_cast<JDIMENSION>(image->width);
    info.image_height = static_cast<JDIMENSION>(image->height);
    info.input_components = image->nChannels;
    // libjpeg-turbo reads BGR rows directly, which saves converting every
    // frame to RGB first; the file is the same.
    info.in_color_space = image->nChannels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    jpeg_set_defaults(&info);
    jpeg_start_compress(&info, TRUE);
    for (int row = 0; row < image->height; ++row) {
        JSAMPROW line = reinterpret_cast<JSAMPROW>(image->imageData + static_cast<long>(row) * image->widthStep);
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    return true;
}

} // namespace

std::unique_ptr<JpegFrame> compressFrame(const IplImage* image)
{
    if (!image || !image->imageData || image->width <= 0 || image->height <= 0) {
        std::fprintf(stderr, "capture: no image to compress\n");
        return nullptr;
    }
    if (image->nChannels != 1 && image->nChannels != 3) {
        std::fprintf(stderr, "capture: Unsupported number of image channels (%d)\n", image->nChannels);
        return nullptr;
    }
    if (image->depth != IPL_DEPTH_8U) {
        std::fprintf(stderr, "capture: Unsupported image depth (%d)\n", image->depth);
        return nullptr;
    }

    unsigned char* bytes = nullptr;
    unsigned long byteCount = 0;
    if (!compressToMemory(image, &bytes, &byteCount))
        return nullptr;
    if (byteCount > kJpegBufferBytes)
        std::fprintf(stderr, "capture: compressed frame of %lu bytes kept whole\n", byteCount);

    auto frame = std::make_unique<JpegFrame>();
    frame->data = new unsigned char[byteCount];
    std::memcpy(frame->data, bytes, byteCount);
    frame->size = static_cast<std::uint32_t>(byteCount);
    std::free(bytes);
    return frame;
}

} // namespace capture
