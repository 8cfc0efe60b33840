#include "capture/FrameCompressor.h"

#include "platform/Log.h"

#include <algorithm>
#include <csetjmp>
#include <cstdlib>
#include <cstring>

#include <jpeglib.h>
// after jpeglib.h, which it needs
#include <jerror.h>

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
    platform::logf(platform::LogLevel::Error, "capture", "JPEG compression failed: %s", message);
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

// The compressed bytes, in a buffer the caller owns: libjpeg only writes
// into it. (libjpeg's own memory destination hands the grown buffer back
// only at the end, so its error path cannot know which buffer to free.)
struct OutputBuffer {
    jpeg_destination_mgr manager {};
    unsigned char* data = nullptr; // malloc'ed
    std::size_t capacity = 0;
    std::size_t maxBytes = 0;

    OutputBuffer() = default;
    OutputBuffer(const OutputBuffer&) = delete;
    OutputBuffer& operator=(const OutputBuffer&) = delete;
    ~OutputBuffer() { std::free(data); }

    std::size_t size() const { return capacity - manager.free_in_buffer; }
};

constexpr std::size_t kFirstOutputBytes = 16 * 1024;

OutputBuffer& outputOf(j_compress_ptr info)
{
    return *reinterpret_cast<OutputBuffer*>(info->dest);
}

void startOutput(j_compress_ptr info)
{
    OutputBuffer& out = outputOf(info);
    if (!out.data) {
        out.capacity = std::min(kFirstOutputBytes, out.maxBytes);
        out.data = static_cast<unsigned char*>(std::malloc(out.capacity));
        if (!out.data)
            ERREXIT1(info, JERR_OUT_OF_MEMORY, 0);
    }
    out.manager.next_output_byte = out.data;
    out.manager.free_in_buffer = out.capacity;
}

// The buffer is full: double it, up to its cap.
boolean growOutput(j_compress_ptr info)
{
    OutputBuffer& out = outputOf(info);
    const std::size_t used = out.capacity;
    const std::size_t grown = std::min(out.capacity * 2, out.maxBytes);
    if (grown <= used) {
        platform::logf(platform::LogLevel::Error, "capture", "a compressed frame would exceed %zu bytes", out.maxBytes);
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 1);
    }
    auto* bigger = static_cast<unsigned char*>(std::realloc(out.data, grown));
    if (!bigger)
        ERREXIT1(info, JERR_OUT_OF_MEMORY, 2); // the old buffer stays the caller's
    out.data = bigger;
    out.capacity = grown;
    out.manager.next_output_byte = out.data + used;
    out.manager.free_in_buffer = grown - used;
    return TRUE;
}

void endOutput(j_compress_ptr) { }

} // namespace

// One libjpeg object and one output buffer for frame after frame: setting
// them up cost as much as a tenth of a small frame's compression.
struct FrameCompressor::Parts {
    jpeg_compress_struct info {};
    ErrorManager errors {};
    OutputBuffer out;
    bool created = false;
    // The channels libjpeg's defaults were set for: they stay in the
    // object from frame to frame, and setting them builds every table anew.
    int defaultsFor = 0;
};

FrameCompressor::FrameCompressor(std::size_t maxBytes)
    : parts_(std::make_unique<Parts>())
{
    parts_->out.maxBytes = std::max<std::size_t>(maxBytes, 1);
}

FrameCompressor::~FrameCompressor()
{
    if (parts_->created)
        jpeg_destroy_compress(&parts_->info);
}

// Plain C-style so that a longjmp out of libjpeg skips no destructor; the
// object is only aborted after an error, ready for the next frame.
bool FrameCompressor::compressInto(const IplImage* image)
{
    jpeg_compress_struct& info = parts_->info;
    ErrorManager& errors = parts_->errors;
    OutputBuffer& out = parts_->out;
    if (setjmp(errors.jump)) {
        jpeg_abort_compress(&info);
        return false;
    }
    if (!parts_->created) {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = onJpegError;
        jpeg_create_compress(&info);
        parts_->created = true;
        out.manager.init_destination = startOutput;
        out.manager.empty_output_buffer = growOutput;
        out.manager.term_destination = endOutput;
        info.dest = &out.manager;
    }
    info.image_width = static_cast<JDIMENSION>(image->width);
    info.image_height = static_cast<JDIMENSION>(image->height);
    info.input_components = image->nChannels;
    // libjpeg-turbo reads BGR rows directly, which saves converting every
    // frame to RGB first; the file is the same.
    info.in_color_space = image->nChannels == 3 ? JCS_EXT_BGR : JCS_GRAYSCALE;
    if (parts_->defaultsFor != image->nChannels) {
        jpeg_set_defaults(&info);
        parts_->defaultsFor = image->nChannels;
    }
    jpeg_start_compress(&info, TRUE);
    for (int row = 0; row < image->height; ++row) {
        JSAMPROW line = reinterpret_cast<JSAMPROW>(image->imageData + static_cast<long>(row) * image->widthStep);
        jpeg_write_scanlines(&info, &line, 1);
    }
    jpeg_finish_compress(&info);
    return true;
}

std::unique_ptr<JpegFrame> FrameCompressor::compress(const IplImage* image)
{
    if (!image || !image->imageData || image->width <= 0 || image->height <= 0) {
        platform::log(platform::LogLevel::Error, "capture", "no image to compress");
        return nullptr;
    }
    if (image->nChannels != 1 && image->nChannels != 3) {
        platform::logf(
            platform::LogLevel::Error, "capture", "Unsupported number of image channels (%d)", image->nChannels);
        return nullptr;
    }
    if (image->depth != IPL_DEPTH_8U) {
        platform::logf(platform::LogLevel::Error, "capture", "Unsupported image depth (%d)", image->depth);
        return nullptr;
    }
    if (!compressInto(image))
        return nullptr;
    const std::size_t byteCount = parts_->out.size();
    if (byteCount > kJpegBufferBytes)
        platform::logf(platform::LogLevel::Warning, "capture", "compressed frame of %zu bytes kept whole", byteCount);

    auto frame = std::make_unique<JpegFrame>();
    frame->data = new unsigned char[byteCount];
    std::memcpy(frame->data, parts_->out.data, byteCount);
    frame->size = static_cast<std::uint32_t>(byteCount);
    return frame;
}

std::unique_ptr<JpegFrame> compressFrame(const IplImage* image, std::size_t maxBytes)
{
    return FrameCompressor(maxBytes).compress(image);
}

} // namespace capture
