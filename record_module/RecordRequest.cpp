#include "record_module/RecordRequest.h"

#include "platform/Event.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"
#include "platform/WaitAny.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include <sys/socket.h>

namespace record_module {
namespace {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kInvalidRequest = "ERROR_INVALID_REQUEST";
constexpr std::string_view kInvalidRecTime = "ERROR_INVALID_REC_TIME";
constexpr std::string_view kRecordFailure = "ERROR_RECORD_FAILURE";

bool sendAll(int socket, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// The header first; the body only when the header went out.
void answer(int socket, std::string_view body)
{
    const std::string response = recordResponse(body);
    const std::size_t headerLength = response.size() - body.size();
    if (sendAll(socket, std::string_view(response).substr(0, headerLength)))
        sendAll(socket, body);
}

// Waits for the frame lock or the stop event; true with the lock held.
bool lockUnlessStopped(platform::Mutex& frameLock, platform::Event& stopEvent)
{
    const auto ended = platform::waitAny({&frameLock, &stopEvent}, platform::kInfinite);
    return ended && *ended == 0;
}

int parameterNumber(const std::map<std::string, std::string>& parameters, const char* name)
{
    const auto it = parameters.find(name);
    return it == parameters.end() ? 0 : std::atoi(it->second.c_str());
}

} // namespace

std::string recordResponse(std::string_view body)
{
    return "HTTP/1.0 200 OK\r\n"
           "Cache-Control: no-cache\r\n"
           "Pragma: no-cache\r\n"
           "Connection: close\r\n"
           "Content-Type: text/plain\r\n"
           "Content-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
}

ClipCopy copyClipWindow(const std::list<JpegFrame*>& preBuffer, std::uint32_t nowSeconds, std::int32_t preOffset)
{
    const std::uint32_t start = nowSeconds - static_cast<std::uint32_t>(preOffset);
    ClipCopy clip;
    for (const JpegFrame* frame : preBuffer) {
        if (frame->timestamp / 1000 < start)
            continue;
        auto copy = std::make_unique<JpegFrame>();
        copy->data = new unsigned char[frame->size];
        std::memcpy(copy->data, frame->data, frame->size);
        copy->size = frame->size;
        copy->timestamp = frame->timestamp;
        copy->changedPixels = frame->changedPixels;
        clip.push_back(std::move(copy));
    }
    return clip;
}

float clipRate(const ClipCopy& clip)
{
    if (clip.empty())
        return 0;
    const std::uint32_t span = clip.back()->timestamp / 1000 - clip.front()->timestamp / 1000;
    if (span == 0)
        return 0;
    return std::floor(static_cast<float>(clip.size()) / static_cast<float>(span));
}

void handleRecordRequest(int socket, platform::Mutex& frameLock, const std::map<std::string, std::string>& parameters,
                         FrameStore* frameStore, platform::Event& scriptStopEvent, const std::string& uploadLink,
                         const ClipRecorderCall& recorder)
{
    const bool locked = lockUnlessStopped(frameLock, scriptStopEvent);
    if (!locked || !frameStore || uploadLink.empty() || frameStore->preBuffer.empty()) {
        if (locked)
            frameLock.unlock();
        answer(socket, kRecordFailure);
        return;
    }

    const int length = parameterNumber(parameters, "length");
    int preOffset = parameterNumber(parameters, "preOffset");
    const auto token = parameters.find("token");
    if (token == parameters.end() || token->second.empty() || length == 0) {
        frameLock.unlock();
        answer(socket, kInvalidRequest);
        return;
    }
    if (length > kMaxClipSeconds) {
        frameLock.unlock();
        answer(socket, kInvalidRecTime);
        return;
    }
    answer(socket, kSuccess);

    if (preOffset < length) {
        // The clip reaches into the future: wait for it, without the lock.
        const auto remainingSeconds = static_cast<std::uint32_t>(length - preOffset);
        preOffset = length;
        frameLock.unlock();
        if (scriptStopEvent.wait(remainingSeconds * 1000) == platform::WaitResult::Signalled)
            return;
        if (!lockUnlessStopped(frameLock, scriptStopEvent))
            return;
    }

    ClipCopy clip = copyClipWindow(frameStore->preBuffer, platform::getTickCount() / 1000, preOffset);
    const float rate = clipRate(clip);
    frameLock.unlock();

    if (rate == 0)
        return; // no usable rate: nothing to record, and the answer is out
    recorder(std::move(clip), token->second, uploadLink, rate);
}

} // namespace record_module
