// The live stream's costs, printed side by side:
//  - CPU time of this process (the server and its shared source; clients
//    are separate ffmpeg processes) while one, then eight clients of the same
//    session decode for 30 s;
//  - time from PLAY to the first decoded picture for the first client of a
//    session and for a client that joins after the session has run for 20 s.
// Usage: streaming_bench [seconds=30] [joinAfterSeconds=20]

#include "tests/streaming/StreamingTestSupport.h"

#include <sys/resource.h>

#include <cstdlib>
#include <future>

#include <gst/rtsp/rtsp.h>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

double processCpuSeconds()
{
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
        + static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds this process spends while `clients` ffmpeg players decode
// the session for `seconds`.
double cpuWithClients(const std::string& url, int clients, int seconds)
{
    std::vector<std::future<sentrel::testing::CommandResult>> players;
    const double before = processCpuSeconds();
    for (int i = 0; i < clients; ++i)
        players.push_back(std::async(std::launch::async, [&url, seconds] {
            return sentrel::testing::runCommand("ffmpeg -nostdin -v error -rtsp_transport tcp -i '" + url + "' -t "
                + std::to_string(seconds) + " -f null - 2>&1");
        }));
    for (auto& player : players) {
        const auto result = player.get();
        if (result.exitCode != 0)
            std::fprintf(stderr, "ffmpeg: %s\n", result.output.c_str());
    }
    return processCpuSeconds() - before;
}

// An RTSP client in this process (rtspsrc, depayloader, decoder) that notes
// when it sent PLAY and when the first picture came out of the decoder.
class TimedClient {
public:
    explicit TimedClient(const std::string& url)
    {
        GError* error = nullptr;
        pipeline_ = gst_parse_launch(("rtspsrc name=src protocols=tcp latency=0 location=" + url
                                         + " ! rtph264depay ! avdec_h264 ! fakesink name=sink sync=false")
                                         .c_str(),
            &error);
        if (!pipeline_) {
            std::fprintf(stderr, "client pipeline: %s\n", error ? error->message : "?");
            std::exit(1);
        }
        GstElement* src = gst_bin_get_by_name(GST_BIN(pipeline_), "src");
        g_signal_connect(src, "before-send", G_CALLBACK(beforeSend), this);
        gst_object_unref(src);
        GstElement* sink = gst_bin_get_by_name(GST_BIN(pipeline_), "sink");
        GstPad* pad = gst_element_get_static_pad(sink, "sink");
        gst_pad_add_probe(pad, GST_PAD_PROBE_TYPE_BUFFER, firstPicture, this, nullptr);
        gst_object_unref(pad);
        gst_object_unref(sink);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~TimedClient()
    {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    // Milliseconds from PLAY to the first decoded picture; -1 on time-out.
    double waitForFirstPicture(std::chrono::seconds timeout)
    {
        std::unique_lock lock(lock_);
        if (!changed_.wait_for(lock, timeout, [this] { return pictured_; }))
            return -1;
        return std::chrono::duration<double, std::milli>(pictureAt_ - playAt_).count();
    }

private:
    static gboolean beforeSend(GstElement*, GstRTSPMessage* message, gpointer data)
    {
        GstRTSPMethod method;
        const gchar* uri;
        GstRTSPVersion version;
        if (gst_rtsp_message_get_type(message) == GST_RTSP_MESSAGE_REQUEST
            && gst_rtsp_message_parse_request(message, &method, &uri, &version) == GST_RTSP_OK
            && method == GST_RTSP_PLAY) {
            auto* self = static_cast<TimedClient*>(data);
            std::lock_guard lock(self->lock_);
            self->playAt_ = Clock::now();
        }
        return TRUE;
    }

    static GstPadProbeReturn firstPicture(GstPad*, GstPadProbeInfo*, gpointer data)
    {
        auto* self = static_cast<TimedClient*>(data);
        {
            std::lock_guard lock(self->lock_);
            self->pictureAt_ = Clock::now();
            self->pictured_ = true;
        }
        self->changed_.notify_all();
        return GST_PAD_PROBE_REMOVE;
    }

    GstElement* pipeline_ = nullptr;
    std::mutex lock_;
    std::condition_variable changed_;
    Clock::time_point playAt_;
    Clock::time_point pictureAt_;
    bool pictured_ = false;
};

} // namespace

int main(int argc, char** argv)
{
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
    const int joinAfter = argc > 2 ? std::atoi(argv[2]) : 20;
    sentrel::testing::SyntheticScene scene;
    scene.waitForPicture();
    sentrel::testing::ServerRunner runner;

    std::printf("streaming_bench: H.264 over RTSP, 320x240 at 10 fps, 150 kbit/s, clients over TCP\n");
    const double idleStart = processCpuSeconds();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    const double idle = (processCpuSeconds() - idleStart) * seconds / 5.0;
    const double one = cpuWithClients(runner.url("streamId=cpu1"), 1, seconds);
    const double eight = cpuWithClients(runner.url("streamId=cpu8"), 8, seconds);
    std::printf("CPU time over %d s   no client (scene only, scaled): %6.2f s\n", seconds, idle);
    std::printf("                     1 client:  %6.2f s\n", one);
    std::printf("                     8 clients: %6.2f s   ratio 8/1: %.2f (target <= 1.30)\n", eight,
        one > 0 ? eight / one : 0.0);

    const std::string url = runner.url("streamId=latency");
    TimedClient first(url);
    const double firstMs = first.waitForFirstPicture(30s);
    std::this_thread::sleep_for(std::chrono::seconds(joinAfter));
    TimedClient joining(url);
    const double joiningMs = joining.waitForFirstPicture(30s);
    std::printf("PLAY to first decoded picture   first client: %6.1f ms   joining after %d s: %6.1f ms "
                "(target < 300 ms each)\n",
        firstMs, joinAfter, joiningMs);
    return 0;
}
