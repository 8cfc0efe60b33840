#include "capture/JpegDecoder.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>

#include <jpeglib.h>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

namespace capture {
namespace {

// Larger pictures are no frames of ours; refusing them bounds the memory a
// damaged header can ask for.
constexpr unsigned kMaxSide = 4096;

// libjpeg's default error handler ends the process; this one jumps back to
// the decode call instead, and counts warnings, which is how libjpeg reports
// damaged data (a truncated file only warns and is padded with grey).
struct ErrorManager {
    jpeg_error_mgr base;
    std::jmp_buf jump;
    int warnings;
};

void errorExit(j_common_ptr info)
{
    std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1);
}

void emitMessage(j_common_ptr info, int level)
{
    if (level < 0)
        ++reinterpret_cast<ErrorManager*>(info->err)->warnings;
}

struct Rows {
    unsigned char* pixels;
    std::size_t stride;
    unsigned width;
    unsigned height;
};

// Decodes into working when the sizes agree, otherwise into a buffer that it
// allocates with malloc and hands back through *scratch (the caller frees
// it). Only plain C data lives in this frame: a longjmp out of libjpeg skips
// destructors.
bool decodeRows(jpeg_decompress_struct* info, ErrorManager* errors, const unsigned char* data, std::size_t size,
    const Rows* working, Rows* scratch)
{
    if (setjmp(errors->jump))
        return false;
    jpeg_mem_src(info, data, static_cast<unsigned long>(size));
    if (jpeg_read_header(info, TRUE) != JPEG_HEADER_OK)
        return false;
    if (info->image_width > kMaxSide || info->image_height > kMaxSide)
        return false;
    info->out_color_space = JCS_EXT_BGR;
    // The picture is re-encoded at 150 kbit/s right away: the faster integer
    // transform and the merged chroma upsampling lose nothing visible there.
    info->dct_method = JDCT_IFAST;
    info->do_fancy_upsampling = FALSE;
    jpeg_start_decompress(info);
    if (info->output_components != 3)
        return false;

    const Rows* target = working;
    if (info->output_width != working->width || info->output_height != working->height) {
        scratch->width = info->output_width;
        scratch->height = info->output_height;
        scratch->stride = static_cast<std::size_t>(info->output_width) * 3;
        scratch->pixels = static_cast<unsigned char*>(std::malloc(scratch->stride * info->output_height));
        if (!scratch->pixels)
            return false;
        target = scratch;
    }
    while (info->output_scanline < info->output_height) {
        JSAMPROW row = target->pixels + info->output_scanline * target->stride;
        if (jpeg_read_scanlines(info, &row, 1) != 1)
            return false;
    }
    jpeg_finish_decompress(info);
    return errors->warnings == 0;
}

// libjpeg's decompressor with our error handling, destroyed on every path.
struct Decompressor {
    jpeg_decompress_struct info;
    ErrorManager errors;

    Decompressor()
    {
        info.err = jpeg_std_error(&errors.base);
        errors.base.error_exit = errorExit;
        errors.base.emit_message = emitMessage;
        errors.warnings = 0;
        jpeg_create_decompress(&info);
    }
    ~Decompressor() { jpeg_destroy_decompress(&info); }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
};

} // namespace

bool decodeJpeg(std::span<const std::uint8_t> jpeg, IplImage& working)
{
    if (working.depth != IPL_DEPTH_8U || working.nChannels != 3 || !working.imageData || jpeg.empty())
        return false;

    Decompressor decompressor;

    const Rows target { reinterpret_cast<unsigned char*>(working.imageData),
        static_cast<std::size_t>(working.widthStep), static_cast<unsigned>(working.width),
        static_cast<unsigned>(working.height) };
    Rows scratch { nullptr, 0, 0, 0 };
    bool decoded = decodeRows(&decompressor.info, &decompressor.errors, jpeg.data(), jpeg.size(), &target, &scratch);

    if (decoded && scratch.pixels) {
        const cv::Mat source(
            static_cast<int>(scratch.height), static_cast<int>(scratch.width), CV_8UC3, scratch.pixels, scratch.stride);
        cv::Mat destination(
            working.height, working.width, CV_8UC3, working.imageData, static_cast<std::size_t>(working.widthStep));
        const bool shrinking = source.cols > destination.cols || source.rows > destination.rows;
        // resize writes into the existing pixels since the size and type match.
        cv::resize(source, destination, destination.size(), 0, 0, shrinking ? cv::INTER_AREA : cv::INTER_LINEAR);
        decoded = destination.data == reinterpret_cast<unsigned char*>(working.imageData);
    }
    std::free(scratch.pixels);
    return decoded;
}

cv::Mat decodeJpeg(std::span<const std::uint8_t> jpeg)
{
    if (jpeg.empty())
        return {};
    Decompressor decompressor;

    // No working image: the picture always goes to a buffer of its size.
    const Rows none { nullptr, 0, 0, 0 };
    Rows scratch { nullptr, 0, 0, 0 };
    const bool decoded
        = decodeRows(&decompressor.info, &decompressor.errors, jpeg.data(), jpeg.size(), &none, &scratch);

    cv::Mat picture;
    if (decoded && scratch.pixels)
        picture = cv::Mat(
            static_cast<int>(scratch.height), static_cast<int>(scratch.width), CV_8UC3, scratch.pixels, scratch.stride)
                      .clone();
    std::free(scratch.pixels);
    return picture;
}

} // namespace capture
