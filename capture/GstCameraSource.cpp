#include "capture/GstCameraSource.h"

#include "platform/Log.h"
#include "platform/Owned.h"
#include "platform/Result.h"

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/video/video.h>

namespace capture {
namespace {

void stopPipeline(GstElement* pipeline)
{
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(pipeline);
}

using OwnedPipeline = platform::Owned<GstElement, stopPipeline>;
using OwnedElement = platform::Owned<GstElement, gst_object_unref>;
using OwnedBus = platform::Owned<GstBus, gst_object_unref>;
using OwnedSample = platform::Owned<GstSample, gst_sample_unref>;
using OwnedMessage = platform::Owned<GstMessage, gst_message_unref>;
using OwnedCaps = platform::Owned<GstCaps, gst_caps_unref>;
using OwnedIterator = platform::Owned<GstIterator, gst_iterator_free>;
using OwnedError = platform::Owned<GError, g_error_free>;
using OwnedText = platform::Owned<gchar, g_free>;

// What every pipeline of ours ends in.
constexpr std::string_view kBgrTail = "videoconvert ! video/x-raw,format=BGR ! appsink";

// What a webcam is asked for: 640x480 at 30 frames a second, raw or MJPEG,
// else that size at any rate, else whatever it gives.
constexpr std::string_view kWebcamCaps
    = "video/x-raw,width=640,height=480,framerate=30/1;image/jpeg,width=640,height=480,framerate=30/1;"
      "video/x-raw,width=640,height=480;image/jpeg,width=640,height=480;video/x-raw;image/jpeg";

// A live source keeps only the newest frames: a slow reader must not build
// up a backlog. A file is held back by the reader instead.
constexpr guint kMaxBuffers = 2;

constexpr std::uint32_t kStateSliceMs = 100;

// One word for gst-launch, whatever `value` holds.
std::string quoted(std::string_view value)
{
    std::string text = "\"";
    for (char c : value) {
        if (c == '"' || c == '\\')
            text += '\\';
        text += c;
    }
    text += '"';
    return text;
}

// Whether the pipeline text's last element is an appsink.
bool endsInAppSink(std::string_view text)
{
    std::string_view last = text.substr(text.rfind('!') + 1);
    const auto first = last.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return false;
    last = last.substr(first);
    constexpr std::string_view name = "appsink";
    return last.substr(0, name.size()) == name && (last.size() == name.size() || last[name.size()] == ' ');
}

// Lets only errors and the end of stream onto the bus: nobody reads the
// rest, which would pile up for as long as the camera runs.
GstBusSyncReply keepEndings(GstBus*, GstMessage* message, gpointer)
{
    const GstMessageType type = GST_MESSAGE_TYPE(message);
    return type == GST_MESSAGE_ERROR || type == GST_MESSAGE_EOS ? GST_BUS_PASS : GST_BUS_DROP;
}

struct Ending {
    std::string reason;
    bool error; // else the end of the stream
};

// The error or the end of stream waiting on the bus, if any.
std::optional<Ending> popEnding(GstBus* bus)
{
    OwnedMessage message(gst_bus_pop_filtered(bus, static_cast<GstMessageType>(GST_MESSAGE_ERROR | GST_MESSAGE_EOS)));
    if (!message)
        return std::nullopt;
    if (GST_MESSAGE_TYPE(message.get()) == GST_MESSAGE_EOS)
        return Ending { "end of stream", false };
    GError* error = nullptr;
    gchar* debug = nullptr;
    gst_message_parse_error(message.get(), &error, &debug);
    OwnedError ownedError(error);
    OwnedText ownedDebug(debug);
    if (debug)
        platform::logf(platform::LogLevel::Debug, "capture", "%s", debug);
    return Ending { error ? error->message : "pipeline error", true };
}

OwnedElement findAppSink(GstElement* pipeline)
{
    if (!GST_IS_BIN(pipeline))
        return nullptr;
    OwnedIterator it(gst_bin_iterate_all_by_element_factory_name(GST_BIN(pipeline), "appsink"));
    GValue item = G_VALUE_INIT;
    OwnedElement sink;
    if (it && gst_iterator_next(it.get(), &item) == GST_ITERATOR_OK) {
        sink.reset(GST_ELEMENT(g_value_dup_object(&item)));
        g_value_unset(&item);
    }
    return sink;
}

// A mapped video frame, unmapped on every way out.
class MappedFrame {
public:
    MappedFrame(const GstVideoInfo& info, GstBuffer* buffer)
        : mapped_(gst_video_frame_map(&frame_, &info, buffer, GST_MAP_READ))
    {
    }
    ~MappedFrame()
    {
        if (mapped_)
            gst_video_frame_unmap(&frame_);
    }
    MappedFrame(const MappedFrame&) = delete;
    MappedFrame& operator=(const MappedFrame&) = delete;

    bool mapped() const { return mapped_; }
    const GstVideoFrame& frame() const { return frame_; }

private:
    GstVideoFrame frame_ {};
    bool mapped_;
};

} // namespace

std::string cameraPipeline(const CameraDevice& device)
{
    std::string text;
    if (device.kind == CameraDevice::Kind::V4l2) {
        // decodebin passes raw pictures on and decodes MJPEG. The frames are
        // taken as they come: a camera gives them in real time.
        text = "v4l2src device=" + quoted(device.location) + " ! capsfilter caps=" + quoted(kWebcamCaps)
            + " ! decodebin ! " + std::string(kBgrTail) + " sync=false";
    } else {
        text = device.location;
        if (!endsInAppSink(text))
            text += " ! " + std::string(kBgrTail);
    }
    return text;
}

struct GstCameraSource::Parts {
    std::string location; // for log lines
    OwnedPipeline pipeline;
    OwnedBus bus;
    OwnedElement sink; // the appsink, a reference of our own
    OwnedSample sample; // the frame last grabbed
    bool paced = false;
};

platform::Result<std::unique_ptr<GstCameraSource::Parts>> GstCameraSource::start(const CameraDevice& device)
{
    // Safe from any thread and as often as needed: GStreamer initialises
    // once per process, whoever asks first (the streaming server may).
    GError* error = nullptr;
    if (!gst_init_check(nullptr, nullptr, &error)) {
        OwnedError owned(error);
        return platform::Failure { std::string("GStreamer: ") + (error ? error->message : "cannot initialise") };
    }
    const std::string text = cameraPipeline(device);
    auto parts = std::make_unique<GstCameraSource::Parts>();
    parts->location = device.location;
    parts->pipeline.reset(gst_parse_launch_full(text.c_str(), nullptr, GST_PARSE_FLAG_FATAL_ERRORS, &error));
    OwnedError parseError(error);
    if (!parts->pipeline || error)
        return platform::Failure { error ? error->message : "cannot build the pipeline" };
    if (!GST_IS_PIPELINE(parts->pipeline.get()))
        return platform::Failure { "not a pipeline" };
    parts->sink = findAppSink(parts->pipeline.get());
    if (!parts->sink)
        return platform::Failure { "the pipeline has no appsink" };
    parts->bus.reset(gst_element_get_bus(parts->pipeline.get()));
    gst_bus_set_sync_handler(parts->bus.get(), keepEndings, nullptr, nullptr);

    GstAppSink* sink = GST_APP_SINK(parts->sink.get());
    OwnedCaps bgr(gst_caps_from_string("video/x-raw,format=BGR"));
    gst_app_sink_set_caps(sink, bgr.get());
    gst_app_sink_set_max_buffers(sink, kMaxBuffers);
    gst_app_sink_set_drop(sink, FALSE);

    GstStateChangeReturn state = gst_element_set_state(parts->pipeline.get(), GST_STATE_PLAYING);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kOpenTimeoutMs);
    while (state == GST_STATE_CHANGE_ASYNC) {
        if (auto ending = popEnding(parts->bus.get()))
            return platform::Failure { ending->reason };
        if (std::chrono::steady_clock::now() > deadline)
            return platform::Failure { "no picture within " + std::to_string(kOpenTimeoutMs / 1000) + " s" };
        state = gst_element_get_state(parts->pipeline.get(), nullptr, nullptr, kStateSliceMs * GST_MSECOND);
    }
    if (state == GST_STATE_CHANGE_FAILURE) {
        const auto ending = popEnding(parts->bus.get());
        return platform::Failure { ending ? ending->reason : "the pipeline does not start" };
    }

    // A source of known length (a file) is read at the reader's pace and
    // loses no frame; a live one keeps only its newest.
    gint64 duration = -1;
    parts->paced = state != GST_STATE_CHANGE_NO_PREROLL
        && gst_element_query_duration(parts->pipeline.get(), GST_FORMAT_TIME, &duration) && duration > 0;
    gst_app_sink_set_drop(sink, parts->paced ? FALSE : TRUE);
    return parts;
}

platform::Result<std::unique_ptr<CameraSource>> GstCameraSource::open(const CameraDevice& device)
{
    auto started = start(device);
    if (!started.ok())
        return platform::Failure { started.error() };
    return std::unique_ptr<CameraSource>(new GstCameraSource(std::move(started.value())));
}

GstCameraSource::GstCameraSource(std::unique_ptr<Parts> parts)
    : parts_(std::move(parts))
{
}

GstCameraSource::~GstCameraSource() = default;

bool GstCameraSource::paced() const noexcept
{
    return parts_->paced;
}

bool GstCameraSource::ended()
{
    const auto ending = popEnding(parts_->bus.get());
    if (ending)
        platform::logf(ending->error ? platform::LogLevel::Warning : platform::LogLevel::Info, "capture",
            "camera %s: %s", parts_->location.c_str(), ending->reason.c_str());
    return ending.has_value();
}

CameraSource::Grab GstCameraSource::grab(std::uint32_t timeoutMs)
{
    if (ended_)
        return Grab::Ended;
    parts_->sample.reset();
    GstAppSink* sink = GST_APP_SINK(parts_->sink.get());
    parts_->sample.reset(gst_app_sink_try_pull_sample(sink, static_cast<GstClockTime>(timeoutMs) * GST_MSECOND));
    if (parts_->sample)
        return Grab::Frame;
    // An error upstream stops the frames without telling the sink: the bus
    // knows.
    if (ended() || gst_app_sink_is_eos(sink)) {
        ended_ = true;
        return Grab::Ended;
    }
    return Grab::Waiting;
}

bool GstCameraSource::retrieve(cv::Mat& frame)
{
    const OwnedSample sample = std::move(parts_->sample);
    if (!sample)
        return false;
    GstCaps* caps = gst_sample_get_caps(sample.get());
    GstBuffer* buffer = gst_sample_get_buffer(sample.get());
    GstVideoInfo info;
    if (!caps || !buffer || !gst_video_info_from_caps(&info, caps)
        || GST_VIDEO_INFO_FORMAT(&info) != GST_VIDEO_FORMAT_BGR)
        return false;
    const MappedFrame mapped(info, buffer);
    if (!mapped.mapped())
        return false;
    const cv::Mat view(GST_VIDEO_FRAME_HEIGHT(&mapped.frame()), GST_VIDEO_FRAME_WIDTH(&mapped.frame()), CV_8UC3,
        GST_VIDEO_FRAME_PLANE_DATA(&mapped.frame(), 0),
        static_cast<std::size_t>(GST_VIDEO_FRAME_PLANE_STRIDE(&mapped.frame(), 0)));
    // The sample goes back to GStreamer's pool: the caller gets pixels of
    // its own.
    view.copyTo(frame);
    return true;
}

} // namespace capture
