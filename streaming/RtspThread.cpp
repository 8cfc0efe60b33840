#include "streaming/RtspThread.h"

#include "platform/Owned.h"

#include <cstdio>
#include <mutex>

#include <gst/gst.h>

namespace streaming {

namespace {

// How often the loop looks at the stop flag, a plain byte nobody signals.
constexpr unsigned kStopPollMs = 50;

struct LoopState {
    GMainLoop* loop;
    const std::atomic<unsigned char>* stopFlag;
};

gboolean checkStopFlag(gpointer data)
{
    auto* state = static_cast<LoopState*>(data);
    if (state->stopFlag->load() != 0) {
        g_main_loop_quit(state->loop);
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool initialiseGStreamer()
{
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error);
        if (!ready)
            std::fprintf(stderr, "streaming: GStreamer cannot start: %s\n", error ? error->message : "?");
        g_clear_error(&error);
    });
    return ready;
}

void releaseContext(GMainContext* context) noexcept
{
    g_main_context_unref(context);
}
void releaseLoop(GMainLoop* loop) noexcept
{
    g_main_loop_unref(loop);
}
void releaseSource(GSource* source) noexcept
{
    g_source_destroy(source);
    g_source_unref(source);
}

int serve(const RtspParameterBlock& block, const WarningNotice& showWarning)
{
    const std::uint16_t port = rtspPortFromText(block.rtspPort);
    const CameraCredentials credentials = block.cameraCredentials();
    std::optional<CameraCredentials> required;
    if (!credentials.user.empty() && !credentials.password.empty())
        required = credentials;

    const platform::Owned<GMainContext, releaseContext> context(g_main_context_new());
    std::string error;
    auto server = H264RTSPServer::createNew(context.get(), port, required, *block.frameLock, &error);
    if (!server) {
        std::fprintf(stderr, "streaming: RTSP port %u: %s\n", unsigned { port }, error.c_str());
        showWarning(kWarningTitle, portNoticeText(port));
        return kRtspThreadFailed;
    }
    if (block.onListening)
        block.onListening(server->port());

    const platform::Owned<GMainLoop, releaseLoop> loop(g_main_loop_new(context.get(), FALSE));
    LoopState state { loop.get(), block.stopFlag };
    const platform::Owned<GSource, releaseSource> stopCheck(g_timeout_source_new(kStopPollMs));
    g_source_set_callback(stopCheck.get(), checkStopFlag, &state, nullptr);
    g_source_attach(stopCheck.get(), context.get());
    if (block.stopFlag->load() == 0)
        g_main_loop_run(loop.get());
    server.reset();
    return kRtspThreadDone;
}

} // namespace

std::string portNoticeText(int port)
{
    char text[512];
    std::snprintf(text, sizeof text, kPortNotice, port);
    return text;
}

void printWarning(std::string_view title, std::string_view text)
{
    std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
        text.data());
}

int rtspThread(const RtspParameterBlock* block, const WarningNotice& showWarning)
{
    try {
        if (!block || !block->stopFlag || !block->frameLock || !block->cameraCredentials || !initialiseGStreamer()) {
            showWarning(kWarningTitle, kNoParametersNotice);
            return kRtspThreadFailed;
        }
        return serve(*block, showWarning);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "streaming: the RTSP thread failed: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "streaming: the RTSP thread failed\n");
    }
    return kRtspThreadFailed;
}

} // namespace streaming
