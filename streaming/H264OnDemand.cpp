#include "streaming/H264OnDemand.h"

#include "capture/FrameStore.h"
#include "cipher/Base64.h"
#include "encoder/EncoderSession.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "streaming/GRef.h"
#include "streaming/HandOff.h"
#include "streaming/UnitFeed.h"
#include "streaming/myH264Framer.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <thread>

#include <malloc.h>

#include <gst/app/gstappsrc.h>

// The factory of one session, a GstRTSPMediaFactory that owns its
// H264OnDemand.
struct SentrelMediaFactory {
    GstRTSPMediaFactory parent;
    streaming::H264OnDemand* onDemand;
};
struct SentrelMediaFactoryClass {
    GstRTSPMediaFactoryClass parent_class;
};

G_DEFINE_TYPE(SentrelMediaFactory, sentrel_media_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

// A media of such a factory: its shut-down ends the generation it serves.
struct SentrelMedia {
    GstRTSPMedia parent;
};
struct SentrelMediaClass {
    GstRTSPMediaClass parent_class;
};

G_DEFINE_TYPE(SentrelMedia, sentrel_media, GST_TYPE_RTSP_MEDIA)

namespace streaming {

namespace {

constexpr const char* kFeedKey = "sentrel-framer-feed";
constexpr const char* kFactoryKey = "sentrel-media-factory";

constexpr int kPayloadType = 96;

SentrelMediaFactory* asOurs(GstRTSPMediaFactory* factory)
{
    if (!factory || !G_TYPE_CHECK_INSTANCE_TYPE(factory, sentrel_media_factory_get_type()))
        return nullptr;
    return reinterpret_cast<SentrelMediaFactory*>(factory);
}

std::int64_t steadyMs()
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// What the appsrc's need-data handler works with. Owned by the source bin.
struct FramerFeed {
    std::unique_ptr<myH264Framer> framer;
    std::shared_ptr<H264OnDemand::SourceUse> use;
    H264OnDemand* onDemand = nullptr; // kept alive by the bin's factory reference
    unsigned generation = 0;
    GRef<GstPad> srcPad; // appsrc's
    GstClockTime ptsOrigin = GST_CLOCK_TIME_NONE;

    ~FramerFeed()
    {
        framer.reset();
        srcPad.reset();
        if (use && --use->live == 0) {
            use->idleSinceMs = steadyMs();
            // Sources come and go on ever other threads, and each thread's
            // malloc arena would keep an encoder's freed working set: with
            // many short sessions the process grows by megabytes for good.
            malloc_trim(0);
        }
    }
};

void deleteFeed(gpointer feed)
{
    streaming::handOffReceived(feed);
    delete static_cast<FramerFeed*>(feed);
}

// Set while the source is being stopped (its pad is deactivated), so the
// framer's waits end and the streaming thread can be joined.
bool padFlushing(GstPad* pad)
{
    GST_OBJECT_LOCK(pad);
    const bool flushing = GST_PAD_IS_FLUSHING(pad);
    GST_OBJECT_UNLOCK(pad);
    return flushing;
}

struct MappedBuffer {
    GRef<GstBuffer> buffer;
    GstMapInfo map {};
    bool mapped = false;

    ~MappedBuffer() { unmap(); }
    void unmap()
    {
        if (mapped)
            gst_buffer_unmap(buffer.get(), &map);
        mapped = false;
    }
    GstBuffer* release()
    {
        unmap();
        return buffer.release();
    }
};

constexpr std::array<std::uint8_t, 4> kStartCode = { 0, 0, 0, 1 };
constexpr std::uint8_t kNalTypeNonIdrSlice = 1;

// One NAL unit from the framer, as a byte-stream buffer that ends an access
// unit, pushed to the source.
UnitResult pushNextUnit(GstAppSrc* appsrc, FramerFeed* feed)
{
    MappedBuffer unit;
    const auto sink = [&unit](std::size_t bytes) -> std::uint8_t* {
        unit.buffer.reset(gst_buffer_new_allocate(nullptr, bytes + kStartCode.size(), nullptr));
        if (!unit.buffer || !gst_buffer_map(unit.buffer.get(), &unit.map, GST_MAP_WRITE))
            return nullptr;
        unit.mapped = true;
        std::copy(kStartCode.begin(), kStartCode.end(), unit.map.data);
        return unit.map.data + kStartCode.size();
    };
    const auto delivery = feed->framer->doGetNextFrame(sink, [feed] { return padFlushing(feed->srcPad.get()); });
    if (!delivery)
        return padFlushing(feed->srcPad.get()) ? UnitResult::Stopped : UnitResult::Skipped;
    if (delivery->frameSize == 0 || !unit.mapped)
        return UnitResult::Skipped;
    unit.unmap();

    // Presentation times come from the wall clock; they are placed on the
    // pipeline's running time (never ahead of it, or the sinks would hold
    // the packets back) so the RTP time stamps keep the framer's spacing.
    const GstClockTime runningTime = gst_element_get_current_running_time(GST_ELEMENT(appsrc));
    if (feed->ptsOrigin == GST_CLOCK_TIME_NONE)
        feed->ptsOrigin = GST_CLOCK_TIME_IS_VALID(runningTime) ? runningTime : 0;
    GstClockTime pts = feed->ptsOrigin + static_cast<GstClockTime>(delivery->presentationTimeMs) * GST_MSECOND;
    if (GST_CLOCK_TIME_IS_VALID(runningTime) && pts > runningTime)
        pts = runningTime;
    GstBuffer* buffer = unit.buffer.get();
    GST_BUFFER_PTS(buffer) = pts;
    GST_BUFFER_DTS(buffer) = pts;
    // Every unit closes an access unit: the payloader marks its last packet.
    GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_MARKER);
    if (delivery->nalType == kNalTypeNonIdrSlice)
        GST_BUFFER_FLAG_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
    // The source takes our reference.
    gst_app_src_push_buffer(appsrc, unit.release());
    return UnitResult::Pushed;
}

// The session's streaming thread asks for the next unit.
void onNeedData(GstAppSrc* appsrc, guint, gpointer data) noexcept
{
    auto* feed = static_cast<FramerFeed*>(data);
    const streaming::HandOffScope handOff(feed);
    feedOneUnit(
        appsrc, [appsrc, feed] { return pushNextUnit(appsrc, feed); }, feed->onDemand->streamId().c_str());
}

} // namespace

H264OnDemand::H264OnDemand(
    platform::Mutex& frameLock, const EncodingParameters& parameters, std::string streamId, Stopping stopping)
    : frameLock_(frameLock)
    , parameters_(parameters)
    , streamId_(std::move(streamId))
    , stopping_(std::move(stopping))
    , sourceUse_(std::make_shared<SourceUse>())
{
    sourceUse_->idleSinceMs = steadyMs();
}

GRef<GstRTSPMediaFactory> H264OnDemand::createNew(platform::Mutex& frameLock, const EncodingParameters& parameters,
    std::string streamId, bool withRole, Stopping stopping)
{
    GRef<GstRTSPMediaFactory> owned(
        static_cast<GstRTSPMediaFactory*>(g_object_new(sentrel_media_factory_get_type(), nullptr)));
    auto* factory = reinterpret_cast<SentrelMediaFactory*>(owned.get());
    factory->onDemand = new H264OnDemand(frameLock, parameters, std::move(streamId), std::move(stopping));
    handOffPassed(factory->onDemand);
    GstRTSPMediaFactory* base = owned.get();
    // One source for all clients of the session.
    gst_rtsp_media_factory_set_shared(base, TRUE);
    gst_rtsp_media_factory_set_media_gtype(base, sentrel_media_get_type());
    if (withRole)
        gst_rtsp_media_factory_add_role(base, kViewerRole, GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
            GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
    return owned;
}

H264OnDemand* H264OnDemand::of(GstRTSPMediaFactory* factory)
{
    SentrelMediaFactory* ours = asOurs(factory);
    return ours ? ours->onDemand : nullptr;
}

myH264Framer* H264OnDemand::framerOf(GstRTSPMedia* media)
{
    const GRef<GstElement> element(gst_rtsp_media_get_element(media));
    if (!element)
        return nullptr;
    auto* feed = static_cast<FramerFeed*>(g_object_get_data(G_OBJECT(element.get()), kFeedKey));
    if (!feed)
        return nullptr;
    handOffReceived(feed);
    return feed->framer.get();
}

bool H264OnDemand::completeSdp(GstRTSPMedia* media, GstSDPMessage* sdp)
{
    const GRef<GstElement> element(gst_rtsp_media_get_element(media));
    if (!element)
        return false;
    H264OnDemand* onDemand
        = H264OnDemand::of(static_cast<GstRTSPMediaFactory*>(g_object_get_data(G_OBJECT(element.get()), kFactoryKey)));
    if (!onDemand)
        return false;
    const HandOffScope handOff(onDemand);
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i)
        onDemand->completeSdpMedia(const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i)));
    return true;
}

GstElement* H264OnDemand::createNewStreamSource()
{
    const GRef<GstElement> appsrc = sinkRef(gst_element_factory_make("appsrc", "framer"));
    const GRef<GstElement> pay = sinkRef(gst_element_factory_make("rtph264pay", "pay0"));
    if (!appsrc || !pay) {
        platform::log(platform::LogLevel::Error, "streaming", "appsrc or rtph264pay is missing");
        return nullptr;
    }

    const GRef<GstCaps> caps(gst_caps_new_simple(
        "video/x-h264", "stream-format", G_TYPE_STRING, "byte-stream", "alignment", G_TYPE_STRING, "nal", nullptr));
    g_object_set(
        appsrc.get(), "caps", caps.get(), "is-live", TRUE, "format", GST_FORMAT_TIME, "do-timestamp", FALSE, nullptr);
    // Parameter sets go out again before every key frame, and units are sent
    // as soon as they come (the default aggregation loses the PPS from the
    // payloader's parameter sets).
    g_object_set(pay.get(), "pt", kPayloadType, "config-interval", -1, nullptr);
    gst_util_set_object_arg(G_OBJECT(pay.get()), "aggregate-mode", "zero-latency");

    // Floating, as the library takes it; the bin takes references of its own
    // to the elements.
    GstElement* bin = gst_bin_new(nullptr);
    gst_bin_add_many(GST_BIN(bin), appsrc.get(), pay.get(), nullptr);
    gst_element_link(appsrc.get(), pay.get());

    auto* feed = new FramerFeed;
    feed->framer = myH264Framer::createNew(frameLock_, parameters_);
    feed->use = sourceUse_;
    ++sourceUse_->live;
    feed->onDemand = this;
    feed->generation = generation_;
    feed->srcPad.reset(gst_element_get_static_pad(appsrc.get(), "src"));
    g_object_set_data_full(G_OBJECT(bin), kFeedKey, feed, deleteFeed);
    g_signal_connect(appsrc.get(), "need-data", G_CALLBACK(onNeedData), feed);
    handOffPassed(feed);
    return bin;
}

std::string H264OnDemand::openTemporaryEncoder()
{
    int width = 0;
    int height = 0;
    {
        std::unique_lock lock(frameLock_);
        while (!FrameStore::instance()->currentImage) {
            lock.unlock();
            if (stopping_ && stopping_())
                return kFallbackParameterSets;
            std::this_thread::sleep_for(std::chrono::milliseconds(kFirstPictureWaitMs));
            lock.lock();
        }
        // Only the size is needed: the encoder is opened outside the lock.
        width = FrameStore::instance()->currentImage->width;
        height = FrameStore::instance()->currentImage->height;
    }

    std::array<std::uint8_t, kEncoderParameterSetBytes> sps {};
    std::array<std::uint8_t, kEncoderParameterSetBytes> pps {};
    std::int32_t spsLength = 0;
    std::int32_t ppsLength = 0;
    {
        const auto session = encoder::EncoderSession::open(liveEncoderSettings(width, height, parameters_));
        if (!session)
            return kFallbackParameterSets;
        encoderGetSps(sps.data(), &spsLength, session->handle());
        encoderGetPps(pps.data(), &ppsLength, session->handle());
    }
    if (spsLength <= 0 || ppsLength <= 0)
        return kFallbackParameterSets;
    const auto text = [](const std::uint8_t* data, std::int32_t length) {
        return std::string_view(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    };
    return cipher::base64Encode(text(sps.data(), spsLength)) + "," + cipher::base64Encode(text(pps.data(), ppsLength));
}

std::string H264OnDemand::sharingKey() const
{
    return streamId_ + "\n" + std::to_string(generation_.load());
}

void H264OnDemand::endGeneration(unsigned generation)
{
    generation_.compare_exchange_strong(generation, generation + 1);
}

void H264OnDemand::mediaUnpreparing(GstRTSPMedia* media)
{
    const GRef<GstElement> element(gst_rtsp_media_get_element(media));
    if (!element)
        return;
    if (auto* feed = static_cast<FramerFeed*>(g_object_get_data(G_OBJECT(element.get()), kFeedKey))) {
        const HandOffScope feedHandOff(feed);
        const HandOffScope onDemandHandOff(feed->onDemand);
        feed->onDemand->endGeneration(feed->generation);
        // A framer still waiting for a picture lets the shut-down go on.
        feed->framer->cancel();
    }
}

std::string H264OnDemand::spropParameterSets()
{
    std::lock_guard lock(spropLock_);
    if (!sprop_)
        sprop_ = openTemporaryEncoder();
    return *sprop_;
}

void H264OnDemand::completeSdpMedia(GstSDPMedia* media)
{
    for (guint i = gst_sdp_media_bandwidths_len(media); i-- > 0;)
        if (g_strcmp0(gst_sdp_media_get_bandwidth(media, i)->bwtype, GST_SDP_BWTYPE_AS) == 0)
            gst_sdp_media_remove_bandwidth(media, i);
    gst_sdp_media_add_bandwidth(media, GST_SDP_BWTYPE_AS, static_cast<guint>(parameters_.bitrate));

    const char* format = gst_sdp_media_get_format(media, 0);
    const std::string payloadType = format ? format : std::to_string(kPayloadType);
    char profile[16];
    std::snprintf(profile, sizeof profile, "%06X", kProfileLevelId);
    const std::string fmtp = payloadType + " packetization-mode=1;profile-level-id=" + profile
        + ";sprop-parameter-sets=" + spropParameterSets();
    char framerate[16];
    std::snprintf(framerate, sizeof framerate, "%d.0", parameters_.fps);

    // The payloader's own format line and frame rate ("10", not "10.0") go.
    for (guint i = gst_sdp_media_attributes_len(media); i-- > 0;) {
        const char* key = gst_sdp_media_get_attribute(media, i)->key;
        if (g_strcmp0(key, "fmtp") == 0 || g_strcmp0(key, "framerate") == 0)
            gst_sdp_media_remove_attribute(media, i);
    }
    // Before the control line, where the library puts its format line.
    guint control = gst_sdp_media_attributes_len(media);
    for (guint i = 0; i < gst_sdp_media_attributes_len(media); ++i)
        if (g_strcmp0(gst_sdp_media_get_attribute(media, i)->key, "control") == 0) {
            control = i;
            break;
        }
    GstSDPAttribute attribute;
    gst_sdp_attribute_set(&attribute, "fmtp", fmtp.c_str());
    gst_sdp_media_insert_attribute(media, static_cast<gint>(control), &attribute);
    gst_sdp_media_add_attribute(media, "framerate", framerate);
}

} // namespace streaming

namespace {

gchar* genKey(GstRTSPMediaFactory* factory, const GstRTSPUrl*)
{
    // One shared source per stream identifier, whatever else the URL says.
    try {
        streaming::H264OnDemand* onDemand = streaming::H264OnDemand::of(factory);
        const streaming::HandOffScope handOff(onDemand);
        return g_strdup(onDemand->sharingKey().c_str());
    } catch (...) {
        return nullptr;
    }
}

GstElement* createElement(GstRTSPMediaFactory* factory, const GstRTSPUrl*)
{
    try {
        streaming::H264OnDemand* onDemand = streaming::H264OnDemand::of(factory);
        const streaming::HandOffScope handOff(onDemand);
        GstElement* element = onDemand->createNewStreamSource();
        // The source keeps its session (and so the framer's parameters) alive;
        // the reference is the element's, given back when it goes.
        if (element)
            g_object_set_data_full(G_OBJECT(element), streaming::kFactoryKey, g_object_ref(factory), g_object_unref);
        return element;
    } catch (...) {
        return nullptr;
    }
}

void finalizeFactory(GObject* object)
{
    auto* self = reinterpret_cast<SentrelMediaFactory*>(object);
    streaming::handOffReceived(self->onDemand);
    delete self->onDemand;
    self->onDemand = nullptr;
    G_OBJECT_CLASS(sentrel_media_factory_parent_class)->finalize(object);
}

gboolean unprepareMedia(GstRTSPMedia* media)
{
    streaming::H264OnDemand::mediaUnpreparing(media);
    return GST_RTSP_MEDIA_CLASS(sentrel_media_parent_class)->unprepare(media);
}

} // namespace

static void sentrel_media_class_init(SentrelMediaClass* klass)
{
    GST_RTSP_MEDIA_CLASS(klass)->unprepare = unprepareMedia;
}

static void sentrel_media_init(SentrelMedia*) { }

static void sentrel_media_factory_class_init(SentrelMediaFactoryClass* klass)
{
    G_OBJECT_CLASS(klass)->finalize = finalizeFactory;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->gen_key = genKey;
    GST_RTSP_MEDIA_FACTORY_CLASS(klass)->create_element = createElement;
}

static void sentrel_media_factory_init(SentrelMediaFactory* self)
{
    self->onDemand = nullptr;
}
