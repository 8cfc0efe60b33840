/*
 * Serves the MJPEG stream. answerVideoRequest checks fps, takes a StreamSlots place held until it
 * returns, then calls streamMjpeg. That function sends the multipart head, then loops: it checks
 * the stop event and the socket, and copies the newest frame through a filter that refuses the
 * frame last sent and any that would come too soon. It sends each frame as one part, then sleeps
 * on the stop event until the next frame could be due; with no new frame it polls at pollPeriod.
 */
#include "camera_cgi/MjpegStream.h"

#include "camera_cgi/CgiAnswers.h"
#include "camera_cgi/FrameCopy.h"
#include "camera_cgi/StreamSlots.h"
#include "platform/Event.h"
#include "platform/Log.h"
#include "platform/TickCount.h"

#include <algorithm>
#include <cerrno>
#include <charconv>

#include <sys/socket.h>

namespace camera_cgi {
namespace {

// Frames come about 100 ms apart, give or take the loop's jitter: a frame
// counts as due when it is at most half a camera period early.
constexpr std::uint32_t kDueSlackMs = 1000 / kCameraFps / 2;

// True when the client has closed its side or the connection is broken.
bool clientGone(int socket)
{
    char byte;
    // MSG_PEEK leaves any byte the client sent in the socket, and MSG_DONTWAIT keeps the check
    // from blocking; 0 means an orderly close.
    const ssize_t n = ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return true;
    // No data yet (EAGAIN/EWOULDBLOCK) or an interrupted call means the client is still there; any
    // other error counts as gone.
    return n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

std::string partHead(std::size_t bytes)
{
    return "--" + std::string(kBoundary)
        + "\r\n"
          "Content-Type: image/jpeg\r\n"
          "Content-Length: "
        + std::to_string(bytes) + "\r\n\r\n";
}

} // namespace

std::optional<int> streamFps(const std::map<std::string, std::string>& parameters)
{
    const auto it = parameters.find("fps");
    if (it == parameters.end())
        return kCameraFps;
    const std::string& text = it->second;
    int fps = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), fps);
    // from_chars must use the whole text: "5x" stops early and is refused, as are "0", "-3" and
    // "11"; a leading '+' or space fails the parse.
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || fps < 1 || fps > kCameraFps)
        return std::nullopt;
    return fps;
}

StreamEnd streamMjpeg(int socket, platform::Mutex& frameLock, const FrameStore* store, platform::Event& stopEvent,
    const StreamOptions& options)
{
    const std::string head = "HTTP/1.0 200 OK\r\n"
                             "Content-Type: multipart/x-mixed-replace; boundary="
        + std::string(kBoundary)
        + "\r\n"
          "Cache-Control: no-cache\r\n"
          "Pragma: no-cache\r\n"
          "Connection: close\r\n\r\n";
    if (!sendWithin(socket, head, options.sendLimit))
        return StreamEnd::ClientGone;

    // Example: fps 4 gives a spacing of 250 ms; with kDueSlackMs at 50 (1000/10/2), a frame is due
    // 200 ms after the last one sent.
    const std::uint32_t spacingMs = 1000 / static_cast<std::uint32_t>(std::clamp(options.fps, 1, kCameraFps));
    const std::uint32_t dueAfterMs = spacingMs > kDueSlackMs ? spacingMs - kDueSlackMs : 0;
    std::optional<FrameId> sent;
    const auto wanted
        = [&](const FrameId& id) { return !sent || (id != *sent && id.timestamp - sent->timestamp >= dueAfterMs); };
    // A zero or negative poll period is raised to 1 ms, so the loop still waits.
    const auto pollMs = static_cast<std::uint32_t>(std::max<long long>(1, options.pollPeriod.count()));
    for (;;) {
        if (stopEvent.wait(0) == platform::WaitResult::Signalled)
            return StreamEnd::Stopped;
        if (clientGone(socket))
            return StreamEnd::ClientGone;
        if (auto frame = copyNewestFrame(frameLock, store, wanted)) {
            sent = frame->id;
            std::string part = partHead(frame->jpeg.size());
            part += frame->jpeg;
            part += "\r\n";
            if (!sendWithin(socket, part, options.sendLimit))
                return StreamEnd::ClientGone;
            // No frame can be due before then: the store is left alone.
            const std::uint32_t age = platform::getTickCount() - sent->timestamp;
            if (age < dueAfterMs && stopEvent.wait(dueAfterMs - age) == platform::WaitResult::Signalled)
                return StreamEnd::Stopped;
            continue;
        }
        if (stopEvent.wait(pollMs) == platform::WaitResult::Signalled)
            return StreamEnd::Stopped;
    }
}

void answerVideoRequest(int socket, platform::Mutex& frameLock, const FrameStore* store, platform::Event& stopEvent,
    const std::map<std::string, std::string>& parameters, StreamSlots& slots)
{
    const auto fps = streamFps(parameters);
    if (!fps) {
        sendWithin(socket, textAnswer(400, "Bad Request", "fps must be a whole number from 1 to 10.\n"), kSendLimit);
        return;
    }
    auto slot = slots.take();
    if (!slot) {
        platform::logf(
            platform::LogLevel::Warning, kLogName, "MJPEG stream refused: %d streams already run", kMaxStreams);
        sendWithin(
            socket, textAnswer(503, "Service Unavailable", "Too many live streams; try again later.\n"), kSendLimit);
        return;
    }
    StreamOptions options;
    options.fps = *fps;
    options.sendLimit = kSendLimit;
    platform::logf(
        platform::LogLevel::Debug, kLogName, "MJPEG stream started at %d fps (%d running)", *fps, slots.inUse());
    const StreamEnd end = streamMjpeg(socket, frameLock, store, stopEvent, options);
    platform::logf(platform::LogLevel::Debug, kLogName, "MJPEG stream ended: %s",
        end == StreamEnd::Stopped ? "the program stops" : "the client went away");
}

} // namespace camera_cgi
