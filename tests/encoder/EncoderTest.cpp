// The encoder library through its exported operations, the way the framer,
// the session description and the clip recorder use it; the output is
// checked with libavcodec and ffprobe.

#include "encoder/EncoderContext.h"
#include "tests/encoder/MediaProbe.h"
#include "tests/support/ScratchFolder.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libswscale/swscale.h>
}

namespace {

using sentrel::testing::ScratchFolder;

// The working picture size matches the live stream's settings.
constexpr int kWidth = 320;
constexpr int kHeight = 240;
// Each NAL slot buffer gets as many bytes as a raw 320x240 BGR picture.
constexpr int kSlotBytes = kWidth * kHeight * 3;

// The defaults are the live stream's values. The member order (width, height, fps, keymin, keymax,
// qcomp, bitrate) is the order used by the brace lists throughout these tests.
struct Settings {
    int width = kWidth;
    int height = kHeight;
    int fps = 10;
    int keymin = 50;
    int keymax = 100;
    float qcomp = 0.6f;
    int bitrate = 150;
};

// A zeroed context with its own work area (and slots for the live stream),
// closed at the end of the test.
class Encoder {
public:
    // writeClip and the file tests pass false and leave every nalSlot pointer null, because their
    // encoded pictures go to a file.
    explicit Encoder(bool withSlots = true)
    {
        // The context does not own its work area or slot buffers. They are members of this object
        // and live exactly as long as it does.
        context_.workArea = workArea_.data();
        if (withSlots)
            for (int i = 0; i < kEncoderNalSlots; ++i) {
                slots_[i].resize(kSlotBytes);
                context_.nalSlot[i] = slots_[i].data();
            }
    }
    // Closes whatever handle the context still holds. For a file that was never finished, this
    // close is what completes it, as CloseWithoutFinishStillLeavesAPlayableFile checks.
    ~Encoder() { encoderClose(context_.handle); }
    // Copying is deleted because context_ holds pointers into this object's own arrays, and a copy
    // would point into the original's.
    Encoder(const Encoder&) = delete;
    Encoder& operator=(const Encoder&) = delete;

    std::int32_t open(const Settings& s, const char* fileName = nullptr)
    {
        // The tests expect kEncoderOutputSlots without a file name, kEncoderOutputFile with one,
        // and 0 when the open is refused.
        return encoderOpen(&context_, s.width, s.height, s.fps, s.keymin, s.keymax, s.qcomp, s.bitrate, fileName);
    }
    EncoderContext& context() { return context_; }

    // Converts and encodes one picture; the result of encoderEncode, or -1
    // when the picture was refused.
    int encode(const cv::Mat& bgr, std::int32_t output, std::int32_t index)
    {
        // The header refers to bgr's pixels. inputImage is set only for encoderPicture and cleared
        // before the local header goes away, and encoderEncode then runs with it null.
        IplImage header = cvIplImage(bgr);
        context_.inputImage = &header;
        EncoderPicture* picture = encoderPicture(&context_);
        context_.inputImage = nullptr;
        return picture ? encoderEncode(&context_, picture, output, index) : -1;
    }

    // Copies the first nalLength[i] bytes of whichever buffer slot i points to at the moment. The
    // framer-queue test rotates these pointers.
    std::vector<std::uint8_t> slot(int i) const
    {
        return { context_.nalSlot[i], context_.nalSlot[i] + context_.nalLength[i] };
    }

private:
    EncoderContext context_ {};
    std::array<unsigned char, kEncoderWorkAreaBytes> workArea_ {};
    std::array<std::vector<unsigned char>, kEncoderNalSlots> slots_;
};

// A textured scene with a blue square moving across and a red bar.
cv::Mat scene(int i, int width = kWidth, int height = kHeight)
{
    cv::Mat frame(height, width, CV_8UC3);
    // A gradient background: the blue channel rises with x and the red channel with y, so every
    // part of the picture has texture to encode.
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            frame.at<cv::Vec3b>(y, x)
                = cv::Vec3b(static_cast<uchar>(x * 255 / width), 128, static_cast<uchar>(y * 255 / height));
    // The square's left edge is 10 + (i*5) % (width-80). At 320 wide that is 10 to 245, so the
    // 60-pixel square stays inside the picture.
    cv::rectangle(frame, cv::Rect(10 + (i * 5) % (width - 80), 60, 60, 60), cv::Scalar(255, 0, 0), cv::FILLED);
    // The red bar covers rows height-40 to height-11 across the full width.
    cv::rectangle(frame, cv::Rect(0, height - 40, width, 30), cv::Scalar(0, 0, 255), cv::FILLED);
    return frame;
}

// libavcodec's H.264 decoder over an Annex B stream fed one access unit at a
// time; collects the pictures as BGR.
class Decoder {
public:
    Decoder()
    {
        const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
        context_ = avcodec_alloc_context3(codec);
        context_->thread_count = 1;
        opened_ = avcodec_open2(context_, codec, nullptr) == 0;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
    }
    ~Decoder()
    {
        av_packet_free(&packet_);
        av_frame_free(&frame_);
        avcodec_free_context(&context_);
    }
    Decoder(const Decoder&) = delete;
    Decoder& operator=(const Decoder&) = delete;

    bool opened() const { return opened_; }

    // Units are bare NAL units; each call is one access unit.
    bool decode(const std::vector<std::vector<std::uint8_t>>& units)
    {
        std::vector<std::uint8_t> annexB;
        for (const auto& unit : units) {
            // Each unit gets a four-byte start code 00 00 00 01, which turns the list into one
            // Annex B packet.
            annexB.insert(annexB.end(), { 0, 0, 0, 1 });
            annexB.insert(annexB.end(), unit.begin(), unit.end());
        }
        // The packet's buffer is allocated to the stream's size, filled by the copy below, and
        // released after sending. A failed send or receive makes decode return false.
        if (av_new_packet(packet_, static_cast<int>(annexB.size())) < 0)
            return false;
        std::memcpy(packet_->data, annexB.data(), annexB.size());
        const bool sent = avcodec_send_packet(context_, packet_) == 0;
        av_packet_unref(packet_);
        // Pictures are drained after every packet, so pictures() grows in decoding order.
        return sent && receive();
    }
    // Sending a null packet puts the decoder into draining mode, which releases any pictures it
    // was still holding back.
    bool flush() { return avcodec_send_packet(context_, nullptr) == 0 && receive(); }

    int profile() const { return context_->profile; }
    const std::vector<cv::Mat>& pictures() const { return pictures_; }

private:
    bool receive()
    {
        for (;;) {
            const int got = avcodec_receive_frame(context_, frame_);
            // EAGAIN means the decoder wants more input, and EOF follows a flush. Both end the
            // drain without an error.
            if (got == AVERROR(EAGAIN) || got == AVERROR_EOF)
                return true;
            if (got < 0)
                return false;
            cv::Mat bgr(frame_->height, frame_->width, CV_8UC3);
            // A scaler made for each picture converts the decoder's format to BGR24 at the same
            // size, so the result compares directly with the OpenCV input.
            SwsContext* converter
                = sws_getContext(frame_->width, frame_->height, static_cast<AVPixelFormat>(frame_->format),
                    frame_->width, frame_->height, AV_PIX_FMT_BGR24, SWS_BILINEAR, nullptr, nullptr, nullptr);
            std::uint8_t* planes[1] = { bgr.data };
            const int strides[1] = { static_cast<int>(bgr.step) };
            sws_scale(converter, frame_->data, frame_->linesize, 0, frame_->height, planes, strides);
            sws_freeContext(converter);
            // bgr owns its own buffer, so the stored Mat stays valid after av_frame_unref reuses
            // the frame.
            pictures_.push_back(bgr);
            av_frame_unref(frame_);
        }
    }

    AVCodecContext* context_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    bool opened_ = false;
    std::vector<cv::Mat> pictures_;
};

double psnr(const cv::Mat& a, const cv::Mat& b)
{
    return cv::PSNR(a, b);
}

TEST(EncoderParameterSets, AreBareBaselineUnitsThatFitTheSessionBuffers)
{
    // These run from the smallest to the largest picture and frame rate; every one of them opens
    // with slots.
    const Settings kCases[] = {
        {}, // the live stream's defaults
        { 320, 240, 10, 50, 250, 0.0f, 150 }, // a recorded clip
        { 320, 240, 1, 0, 1, 1.0f, 1 }, // extremes the session accepts
        { 320, 240, 30, 100, 100, 0.6f, 100000 },
        { 640, 480, 15, 20, 40, 0.8f, 500 },
        { 1920, 1080, 30, 50, 100, 0.6f, 4000 },
        { 16, 16, 10, 50, 100, 0.6f, 150 },
    };
    for (const Settings& s : kCases) {
        SCOPED_TRACE(::testing::Message() << s.width << "x" << s.height << " fps " << s.fps << " keys " << s.keymin
                                          << ".." << s.keymax << " bitrate " << s.bitrate);
        Encoder encoder;
        ASSERT_EQ(encoder.open(s), kEncoderOutputSlots);
        ASSERT_NE(encoder.context().handle, nullptr);

        // The session description's buffers are 100 bytes: guard bytes
        // behind them show any write past the end.
        for (auto get : { encoderGetSps, encoderGetPps }) {
            // Guard bytes sit past the largest allowed unit; an overrun would change them from
            // 0xEE.
            std::array<unsigned char, kEncoderParameterSetBytes + 32> buffer;
            buffer.fill(0xEE);
            std::int32_t length = -1;
            get(buffer.data(), &length, encoder.context().handle);
            // A length above 3 ensures that bytes 0 to 2, checked below, belong to the unit.
            ASSERT_GT(length, 3);
            EXPECT_LE(length, kEncoderParameterSetBytes);
            for (std::size_t i = static_cast<std::size_t>(length); i < buffer.size(); ++i)
                ASSERT_EQ(buffer[i], 0xEE) << "written past the unit at " << i;
            if (get == encoderGetSps) {
                // In H.264 the low five bits of a NAL unit's first byte give its type: 0x67
                // carries type 7, a sequence parameter set, and 0x68 type 8, a picture parameter
                // set. SPS byte 1 is profile_idc, and bit 0x40 of byte 2 is constraint_set1_flag.
                EXPECT_EQ(buffer[0], 0x67);
                EXPECT_EQ(buffer[1], 66) << "baseline profile_idc";
                EXPECT_TRUE(buffer[2] & 0x40) << "constrained baseline";
            } else {
                EXPECT_EQ(buffer[0], 0x68);
            }
        }
    }
}

TEST(EncoderParameterSets, NullHandleGivesLengthZero)
{
    std::array<unsigned char, 8> buffer {};
    // Starting at 77 makes a written zero visible, because an untouched length would stay 77.
    std::int32_t length = 77;
    encoderGetSps(buffer.data(), &length, nullptr);
    EXPECT_EQ(length, 0);
    length = 77;
    encoderGetPps(buffer.data(), &length, nullptr);
    EXPECT_EQ(length, 0);
}

TEST(EncoderOpen, RefusesSettingsOutsideItsRange)
{
    struct Case {
        const char* what;
        Settings settings;
    };
    const Case kCases[] = {
        { "zero width", { 0, 240, 10, 50, 100, 0.6f, 150 } },
        { "odd width", { 321, 240, 10, 50, 100, 0.6f, 150 } },
        { "negative height", { 320, -240, 10, 50, 100, 0.6f, 150 } },
        { "huge picture", { 100000, 240, 10, 50, 100, 0.6f, 150 } },
        { "frame rate 0", { 320, 240, 0, 50, 100, 0.6f, 150 } },
        { "keymin above keymax", { 320, 240, 10, 200, 100, 0.6f, 150 } },
        { "negative keymin", { 320, 240, 10, -1, 100, 0.6f, 150 } },
        { "keymax 0", { 320, 240, 10, 0, 0, 0.6f, 150 } },
        { "qcomp above 1", { 320, 240, 10, 50, 100, 1.5f, 150 } },
        { "qcomp not a number", { 320, 240, 10, 50, 100, std::nanf(""), 150 } },
        { "bitrate 0", { 320, 240, 10, 50, 100, 0.6f, 0 } },
    };
    for (const Case& c : kCases) {
        Encoder encoder;
        EXPECT_EQ(encoder.open(c.settings), 0) << c.what;
        EXPECT_EQ(encoder.context().handle, nullptr) << c.what;
    }
    // A null context is refused with 0 and not dereferenced into a crash.
    EXPECT_EQ(encoderOpen(nullptr, 320, 240, 10, 50, 100, 0.6f, 150, nullptr), 0);
}

TEST(EncoderOpen, AnOpenContextKeepsItsEncoder)
{
    Encoder encoder;
    ASSERT_EQ(encoder.open({}), kEncoderOutputSlots);
    OrviEncoder* first = encoder.context().handle;
    // A second open on a context that already has a handle returns 0 and keeps the first encoder.
    // The destructor then closes only that one.
    EXPECT_EQ(encoder.open({}), 0);
    EXPECT_EQ(encoder.context().handle, first);
}

// The framer's queue: parameter sets first, then one unit per request from
// slot 0, the queue shifting after each.
TEST(EncoderLiveStream, FramerQueueGetsOneDecodableUnitPerPicture)
{
    constexpr int kPictures = 40;
    Encoder encoder;
    ASSERT_EQ(encoder.open({}), kEncoderOutputSlots);
    EncoderContext& context = encoder.context();
    // The queue starts as SPS, PPS, empty, empty, so the first request encodes two pictures,
    // filling slots 2 and 3.
    encoderGetSps(context.nalSlot[0], &context.nalLength[0], context.handle);
    encoderGetPps(context.nalSlot[1], &context.nalLength[1], context.handle);

    std::vector<std::vector<std::uint8_t>> sent;
    std::vector<cv::Mat> input;
    // Sends slot 0 and moves every slot up one. The sent buffer goes back in at slot 3 with length
    // 0, so the four buffers are reused and the queue keeps its order.
    auto sendSlot0 = [&] {
        sent.push_back(encoder.slot(0));
        unsigned char* first = context.nalSlot[0];
        for (int s = 0; s < 3; ++s) {
            context.nalSlot[s] = context.nalSlot[s + 1];
            context.nalLength[s] = context.nalLength[s + 1];
        }
        context.nalSlot[3] = first;
        context.nalLength[3] = 0;
    };
    // One request: encode fresh pictures until slot 3 is filled, send slot 0.
    while (input.size() < kPictures) {
        int encodes = 0;
        // From the second request on, the queue is PPS or a picture, two pictures, and an empty
        // slot, so one encode fills slot 3. input.size() > 2 skips only the first request's two
        // encodes.
        while (context.nalLength[3] == 0) {
            input.push_back(scene(static_cast<int>(input.size())));
            ASSERT_EQ(encoder.encode(input.back(), 0, 0), 1) << "picture " << input.size() - 1;
            ASSERT_LE(++encodes, 2) << "each picture fills exactly one slot";
        }
        if (input.size() > 2) {
            EXPECT_EQ(encodes, 1) << "a successful encode fills slot 3 once the queue runs";
        }
        sendSlot0();
    }
    // After the last picture, the remaining queued units are sent until slot 0 comes up empty.
    while (context.nalLength[0] > 0)
        sendSlot0();

    // That is one unit per picture plus the SPS and PPS: 42.
    ASSERT_EQ(sent.size(), kPictures + 2u);
    EXPECT_EQ(sent[0][0], 0x67);
    EXPECT_EQ(sent[1][0], 0x68);
    EXPECT_EQ(sent[2][0] & 0x1F, 5) << "the first picture is an IDR picture";
    for (std::size_t i = 3; i < sent.size(); ++i) {
        const int type = sent[i][0] & 0x1F;
        EXPECT_TRUE(type == 1 || type == 5) << "unit " << i << " type " << type;
    }

    Decoder decoder;
    ASSERT_TRUE(decoder.opened());
    // The first access unit carries both parameter sets together with the IDR picture, so the
    // decoder can start.
    ASSERT_TRUE(decoder.decode({ sent[0], sent[1], sent[2] }));
    for (std::size_t i = 3; i < sent.size(); ++i)
        ASSERT_TRUE(decoder.decode({ sent[i] })) << "unit " << i;
    ASSERT_TRUE(decoder.flush());
    EXPECT_EQ(decoder.profile(), FF_PROFILE_H264_CONSTRAINED_BASELINE);
    ASSERT_EQ(decoder.pictures().size(), static_cast<std::size_t>(kPictures));
    // Checks pictures 0, 13, 26 and 39.
    for (int i = 0; i < kPictures; i += 13) {
        const cv::Mat& picture = decoder.pictures()[static_cast<std::size_t>(i)];
        ASSERT_EQ(picture.cols, kWidth);
        ASSERT_EQ(picture.rows, kHeight);
        EXPECT_GT(psnr(picture, input[static_cast<std::size_t>(i)]), 25.0) << "picture " << i;
        // Colour order survives: the square stays blue, the bar red.
        const cv::Vec3b square = picture.at<cv::Vec3b>(90, 40 + (i * 5) % 240);
        EXPECT_GT(square[0], 200);
        EXPECT_LT(square[2], 60);
        // Row 215 lies inside the bar's rows 200 to 229.
        const cv::Vec3b bar = picture.at<cv::Vec3b>(kHeight - 25, 160);
        EXPECT_GT(bar[2], 200);
        EXPECT_LT(bar[0], 60);
    }
}

TEST(EncoderLiveStream, FillsTheFirstEmptySlotOnly)
{
    struct Case {
        const char* what;
        std::array<int, 4> lengths; // -1: no buffer in that slot
        int expectedSlot; // -1: refused
    };
    // The encoded picture goes into the first slot that has a buffer and length 0. When every slot
    // is either filled or has no buffer, the encode returns 0.
    const Case kCases[] = {
        { "all empty", { 0, 0, 0, 0 }, 0 },
        { "parameter sets queued", { 20, 5, 0, 0 }, 2 },
        { "gap in the queue", { 9, 0, 9, 0 }, 1 },
        { "only the last free", { 9, 9, 9, 0 }, 3 },
        { "slot without a buffer", { -1, 0, 0, 0 }, 1 },
        { "queue full", { 9, 9, 9, 9 }, -1 },
        { "no buffers at all", { -1, -1, -1, -1 }, -1 },
    };
    for (const Case& c : kCases) {
        Encoder encoder;
        ASSERT_EQ(encoder.open({}), kEncoderOutputSlots);
        EncoderContext& context = encoder.context();
        for (int s = 0; s < 4; ++s) {
            // -1 makes the buffer null, and the zeroed context leaves that slot's length at 0.
            if (c.lengths[s] < 0)
                context.nalSlot[s] = nullptr;
            else
                context.nalLength[s] = c.lengths[s];
        }
        const int result = encoder.encode(scene(0), 0, 0);
        if (c.expectedSlot < 0) {
            EXPECT_EQ(result, 0) << c.what;
        } else {
            EXPECT_EQ(result, 1) << c.what;
            EXPECT_GT(context.nalLength[c.expectedSlot], 0) << c.what;
            // Each case starts a fresh encoder, so the unit written is its first picture, an IDR
            // picture (type 5).
            EXPECT_EQ(context.nalSlot[c.expectedSlot][0] & 0x1F, 5) << c.what;
        }
        for (int s = 0; s < 4; ++s) {
            if (s == c.expectedSlot)
                continue;
            // All other slots keep their lengths. std::max maps the -1 marker to the 0 left in the
            // context.
            EXPECT_EQ(context.nalLength[s], std::max(0, c.lengths[s])) << c.what << " slot " << s;
        }
    }
}

TEST(EncoderPicture, RefusesImagesThatDoNotFitTheEncoder)
{
    Encoder encoder;
    ASSERT_EQ(encoder.open({}), kEncoderOutputSlots);
    EncoderContext& context = encoder.context();

    context.inputImage = nullptr;
    EXPECT_EQ(encoderPicture(&context), nullptr) << "no image";
    struct Case {
        const char* what;
        cv::Mat image;
    };
    // Each image differs from the open settings (320x240, 8-bit, three channels) in one respect.
    // Encoder::encode returns -1 when encoderPicture refuses the image.
    const Case kCases[] = {
        { "larger", cv::Mat(480, 640, CV_8UC3, cv::Scalar::all(9)) },
        { "smaller", cv::Mat(120, 160, CV_8UC3, cv::Scalar::all(9)) },
        { "grey", cv::Mat(kHeight, kWidth, CV_8UC1, cv::Scalar::all(9)) },
        { "four channels", cv::Mat(kHeight, kWidth, CV_8UC4, cv::Scalar::all(9)) },
        { "16-bit", cv::Mat(kHeight, kWidth, CV_16UC3, cv::Scalar::all(9)) },
    };
    for (const Case& c : kCases)
        EXPECT_EQ(encoder.encode(c.image, 0, 0), -1) << c.what;

    // A zeroed context that was never opened has no handle, so no picture can be made from it.
    EncoderContext closed {};
    cv::Mat good = scene(0);
    IplImage header = cvIplImage(good);
    closed.inputImage = &header;
    EXPECT_EQ(encoderPicture(&closed), nullptr) << "context not open";
    EXPECT_EQ(encoderPicture(nullptr), nullptr);
}

TEST(EncoderEncode, RefusesAPictureOrOutputOfAnotherEncoder)
{
    Encoder one;
    Encoder other;
    ASSERT_EQ(one.open({}), kEncoderOutputSlots);
    ASSERT_EQ(other.open({}), kEncoderOutputSlots);
    cv::Mat image = scene(0);
    IplImage header = cvIplImage(image);
    other.context().inputImage = &header;
    EncoderPicture* foreign = encoderPicture(&other.context());
    ASSERT_NE(foreign, nullptr);
    // one must refuse a picture made by other's encoder, and a null picture. Its slots stay
    // untouched, as checked below.
    EXPECT_EQ(encoderEncode(&one.context(), foreign, 0, 0), 0);
    EXPECT_EQ(encoderEncode(&one.context(), nullptr, 0, 0), 0);
    // other was opened without a file, so file output and encoderFinish are refused, while its own
    // slot output accepts the picture.
    EXPECT_EQ(encoderEncode(&other.context(), foreign, kEncoderOutputFile, 0), 0) << "no file to write to";
    EXPECT_EQ(encoderFinish(&other.context(), kEncoderOutputFile, 1), 0) << "nothing to finish";
    EXPECT_EQ(encoderEncode(&other.context(), foreign, 0, 0), 1);
    for (int s = 0; s < 4; ++s)
        EXPECT_EQ(one.context().nalLength[s], 0);
}

// Encodes the pictures with the given frame indices into a file, as the
// recorder does, and finishes it with frameCount.
void writeClip(
    const std::filesystem::path& file, const Settings& settings, const std::vector<int>& indices, int frameCount)
{
    // No slot buffers are set up, because the units go into the file named at open.
    Encoder encoder(false);
    const std::int32_t output = encoder.open(settings, file.c_str());
    ASSERT_EQ(output, kEncoderOutputFile);
    for (int index : indices)
        ASSERT_EQ(encoder.encode(scene(index, settings.width, settings.height), output, index), 1) << index;
    // frameCount gives the clip's length, which can be larger than the number of pictures encoded,
    // as SkippedIndicesKeepTheClipsLength shows.
    EXPECT_EQ(encoderFinish(&encoder.context(), output, frameCount), 1);
}

TEST(EncoderFile, Mp4HoldsEveryFrameAtTheGivenRate)
{
    struct Case {
        int frames;
        int fps;
        int width;
        int height;
    };
    // The cases include a single frame, a fast rate over few frames, and a larger picture.
    const Case kCases[] = { { 50, 10, 320, 240 }, { 7, 25, 320, 240 }, { 1, 10, 320, 240 }, { 30, 5, 640, 480 } };
    ScratchFolder folder;
    for (const Case& c : kCases) {
        SCOPED_TRACE(::testing::Message() << c.frames << " frames at " << c.fps);
        const auto file = folder / ("clip" + std::to_string(c.frames) + ".mp4");
        // keymax 250 and qcomp 0 match the recorded-clip case in the parameter-set test.
        Settings settings { c.width, c.height, c.fps, 50, 250, 0.0f, 150 };
        std::vector<int> indices(static_cast<std::size_t>(c.frames));
        for (int i = 0; i < c.frames; ++i)
            indices[static_cast<std::size_t>(i)] = i;
        writeClip(file, settings, indices, c.frames);

        const auto probe = sentrel::testing::probeVideo(file);
        ASSERT_TRUE(probe);
        EXPECT_EQ(probe->codec, "h264");
        EXPECT_EQ(probe->profile, "Constrained Baseline");
        EXPECT_EQ(probe->width, c.width);
        EXPECT_EQ(probe->height, c.height);
        EXPECT_EQ(probe->frames, c.frames);
        // ffprobe reports the rate as a fraction, for example "10/1".
        EXPECT_EQ(probe->frameRate, std::to_string(c.fps) + "/1");
        // The expected duration is frames divided by fps: 50 frames at 10 fps is 5 s, and 7 at 25
        // is 0.28 s.
        EXPECT_NEAR(probe->durationSec, static_cast<double>(c.frames) / c.fps, 0.01);
    }
}

TEST(EncoderFile, SkippedIndicesKeepTheClipsLength)
{
    // Pictures 5 and 29 of 30 are missing (damaged frames in a clip).
    ScratchFolder folder;
    const auto file = folder / "gaps.mp4";
    std::vector<int> indices;
    // Indices 0 to 28 without 5 give 28 pictures. Finishing with 30 makes the clip 30/10 = 3 s
    // long.
    for (int i = 0; i < 29; ++i)
        if (i != 5)
            indices.push_back(i);
    writeClip(file, { 320, 240, 10, 50, 250, 0.0f, 150 }, indices, 30);
    const auto probe = sentrel::testing::probeVideo(file);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 28);
    EXPECT_NEAR(probe->durationSec, 3.0, 0.01);
}

TEST(EncoderFile, FrameIndicesMustGrow)
{
    ScratchFolder folder;
    Encoder encoder(false);
    const auto output = encoder.open({}, (folder / "order.mp4").c_str());
    ASSERT_EQ(output, kEncoderOutputFile);
    // The first index can be 3. After it, only a larger index given with the file output is
    // accepted.
    EXPECT_EQ(encoder.encode(scene(0), output, 3), 1);
    EXPECT_EQ(encoder.encode(scene(1), output, 3), 0) << "same index";
    EXPECT_EQ(encoder.encode(scene(2), output, 2), 0) << "earlier index";
    EXPECT_EQ(encoder.encode(scene(2), output, -1), 0) << "negative index";
    EXPECT_EQ(encoder.encode(scene(3), kEncoderOutputSlots, 4), 0) << "wrong output";
    EXPECT_EQ(encoder.encode(scene(4), output, 4), 1);
    // The first finish ends the file. A second finish and any later encode are refused, so the
    // file holds the two accepted pictures.
    EXPECT_EQ(encoderFinish(&encoder.context(), output, 5), 1);
    EXPECT_EQ(encoderFinish(&encoder.context(), output, 5), 0) << "finished once";
    EXPECT_EQ(encoder.encode(scene(5), output, 5), 0) << "after finish";
    const auto probe = sentrel::testing::probeVideo(folder / "order.mp4");
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 2);
}

TEST(EncoderFile, CloseWithoutFinishStillLeavesAPlayableFile)
{
    ScratchFolder folder;
    const auto file = folder / "closed.mp4";
    {
        Encoder encoder(false);
        const auto output = encoder.open({ 320, 240, 10, 50, 250, 0.0f, 150 }, file.c_str());
        ASSERT_EQ(output, kEncoderOutputFile);
        // There is no finish call. Twenty pictures at 10 fps should last 2 s once the destructor's
        // close completes the file.
        for (int i = 0; i < 20; ++i)
            ASSERT_EQ(encoder.encode(scene(i), output, i), 1);
    }
    const auto probe = sentrel::testing::probeVideo(file);
    ASSERT_TRUE(probe);
    EXPECT_EQ(probe->frames, 20);
    EXPECT_NEAR(probe->durationSec, 2.0, 0.01);
}

TEST(EncoderFile, UnwritableFileRefusesTheOpen)
{
    ScratchFolder folder;
    const auto file = folder / "missing-folder" / "clip.mp4";
    Encoder encoder(false);
    // The parent folder does not exist, so the open is refused, sets no handle and creates no
    // file.
    EXPECT_EQ(encoder.open({}, file.c_str()), 0);
    EXPECT_EQ(encoder.context().handle, nullptr);
    EXPECT_FALSE(std::filesystem::exists(file));
}

} // namespace
