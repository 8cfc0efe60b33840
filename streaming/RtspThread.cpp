/*
 * Runs the RTSP thread: it starts GStreamer once per process, builds the server on a private
 * GMainContext, and runs that context's loop until the stop flag is non-zero. A timer on the same
 * context reads the flag every 250 ms and quits the loop; the server is then destroyed before the
 * loop and the context. Every failure becomes a notice and kRtspThreadFailed, and no exception
 * escapes rtspThread.
 */
#include "streaming/RtspThread.h"

#include "platform/Log.h"
#include "streaming/GRef.h"

#include <cstdio>
#include <mutex>

#include <gst/gst.h>

namespace streaming {

namespace {

// How often the loop looks at the stop flag, a plain byte nobody signals.
constexpr unsigned kStopPollMs = 250;

// What the stop check reads; it lives on serve's stack, so its source is given no destroy notify.
struct LoopState {
    GMainLoop* loop;
    const std::atomic<unsigned char>* stopFlag;
};

gboolean checkStopFlag(gpointer data)
{
    auto* state = static_cast<LoopState*>(data);
    if (state->stopFlag->load() != 0) {
        g_main_loop_quit(state->loop);
        // Removing the source as the loop quits keeps it from firing again while the server shuts
        // down.
        return G_SOURCE_REMOVE;
    }
    return G_SOURCE_CONTINUE;
}

bool initialiseGStreamer()
{
    // gst_init_check runs at most once per process, and its result is cached: a failed start fails
    // every later thread too.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        GError* error = nullptr;
        ready = gst_init_check(nullptr, nullptr, &error);
        if (!ready)
            platform::logf(
                platform::LogLevel::Error, "streaming", "GStreamer cannot start: %s", error ? error->message : "?");
        g_clear_error(&error);
    });
    return ready;
}

int serve(const RtspParameterBlock& block, const WarningNotice& showWarning)
{
    const std::uint16_t port = rtspPortFromText(block.rtspPort);
    const CameraCredentials credentials = block.cameraCredentials();
    std::optional<CameraCredentials> required;
    // Digest authentication is required only when both the user and the password are non-empty;
    // otherwise anyone may connect.
    if (!credentials.user.empty() && !credentials.password.empty())
        required = credentials;

    const GRef<GMainContext> context(g_main_context_new());
    // The server's listening socket and clean-up timer are attached to this context, so they run
    // only while the loop below runs.
    auto created = H264RTSPServer::createNew(context.get(), port, required, *block.frameLock);
    if (!created) {
        platform::logf(
            platform::LogLevel::Error, "streaming", "RTSP port %u: %s", unsigned { port }, created.error().c_str());
        showWarning(kWarningTitle, portNoticeText(port));
        return kRtspThreadFailed;
    }
    std::unique_ptr<H264RTSPServer> server = std::move(created.value());
    if (block.onListening)
        block.onListening(server->port());

    const GRef<GMainLoop> loop(g_main_loop_new(context.get(), FALSE));
    LoopState state { loop.get(), block.stopFlag };
    const AttachedSource stopCheck(g_timeout_source_new(kStopPollMs));
    g_source_set_callback(stopCheck.get(), checkStopFlag, &state, nullptr);
    g_source_attach(stopCheck.get(), context.get());
    // A flag set before the loop starts would otherwise be seen only after the first 250 ms poll.
    if (block.stopFlag->load() == 0)
        g_main_loop_run(loop.get());
    // The server is destroyed explicitly, while the context it is attached to is still alive, to
    // close its clients and end its sessions.
    server.reset();
    return kRtspThreadDone;
}

} // namespace

std::string portNoticeText(int port)
{
    char text[512];
    // snprintf truncates anything past 511 characters, so the result always fits and is
    // terminated.
    std::snprintf(text, sizeof text, kPortNotice, port);
    return text;
}

void printWarning(std::string_view title, std::string_view text)
{
    platform::logf(platform::LogLevel::Warning, "streaming", "%.*s: %.*s", static_cast<int>(title.size()), title.data(),
        static_cast<int>(text.size()), text.data());
}

int rtspThread(const RtspParameterBlock* block, const WarningNotice& showWarning)
{
    try {
        // Any missing pointer or callback, or a GStreamer that cannot start, gives the generic
        // notice rather than the port notice.
        if (!block || !block->stopFlag || !block->frameLock || !block->cameraCredentials || !initialiseGStreamer()) {
            showWarning(kWarningTitle, kNoParametersNotice);
            return kRtspThreadFailed;
        }
        return serve(*block, showWarning);
    } catch (const std::exception& e) {
        platform::logf(platform::LogLevel::Error, "streaming", "the RTSP thread failed: %s", e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, "streaming", "the RTSP thread failed");
    }
    return kRtspThreadFailed;
}

} // namespace streaming
