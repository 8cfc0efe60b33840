#include "record_module/RecordRequest.h"

#include "cipher/DecimalText.h"
#include "platform/Event.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/SendAll.h"
#include "platform/TickCount.h"
#include "platform/WaitAny.h"
#include "record_module/ModuleLogInternal.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

namespace record_module {
namespace {

constexpr std::string_view kSuccess = "SUCCESS";
constexpr std::string_view kInvalidRequest = "ERROR_INVALID_REQUEST";
constexpr std::string_view kInvalidRecTime = "ERROR_INVALID_REC_TIME";
constexpr std::string_view kRecordFailure = "ERROR_RECORD_FAILURE";

using FrameLockGuard = std::unique_lock<platform::Mutex>;

// Waits for the frame lock or the stop event; the guard owns the lock when
// the lock ended the wait.
FrameLockGuard lockUnlessStopped(platform::Mutex& frameLock, platform::Event& stopEvent)
{
    const auto ended = platform::waitAny({ &frameLock, &stopEvent }, platform::kInfinite);
    if (ended && *ended == 0)
        return FrameLockGuard(frameLock, std::adopt_lock);
    return FrameLockGuard(frameLock, std::defer_lock);
}

std::int64_t parameterNumber(const std::map<std::string, std::string>& parameters, const char* name)
{
    const auto it = parameters.find(name);
    return it == parameters.end() ? 0 : cipher::readDecimal(it->second);
}

// length - preOffset, held at the int64 maximum (preOffset may be read as
// anything down to the int64 minimum).
std::int64_t futureSeconds(std::int64_t length, std::int64_t preOffset)
{
    std::int64_t seconds = 0;
    if (__builtin_sub_overflow(length, preOffset, &seconds))
        return std::numeric_limits<std::int64_t>::max();
    return seconds;
}

} // namespace

bool sendRecordResponse(int socket, std::string_view body)
{
    const std::string response = recordResponse(body);
    const std::string_view header = std::string_view(response).substr(0, response.size() - body.size());
    // The header first; the body only when the header went out.
    for (const std::string_view part : { header, body })
        if (platform::sendAll(socket, part) != part.size()) {
            platform::logf(platform::LogLevel::Warning, kLogName, "the answer %.*s did not reach the client: %s",
                static_cast<int>(body.size()), body.data(), std::strerror(errno));
            return false;
        }
    return true;
}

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

ClipCopy copyClipWindow(const std::list<JpegFrame*>& preBuffer, std::uint32_t nowSeconds, std::int64_t preOffset)
{
    ClipCopy clip;
    // A window that starts before the tick count's origin (shortly after the
    // machine started) selects nothing, as the unsigned start used to wrap.
    if (preOffset > static_cast<std::int64_t>(nowSeconds))
        return clip;
    const std::int64_t start = futureSeconds(nowSeconds, preOffset);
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
    const ClipRecorderCall& recorder, const ClipWindowCopy& copyWindow)
{
    // The guard lets the lock go on every path: an exception while it is
    // held (the copy allocates up to ~12 MB) would otherwise stop capture
    // and the live stream for good.
    FrameLockGuard lock = lockUnlessStopped(frameLock, scriptStopEvent);
    if (!lock || !frameStore || uploadLink.empty() || frameStore->preBuffer.empty()) {
        if (lock)
            lock.unlock();
        sendRecordResponse(socket, kRecordFailure);
        return;
    }

    const std::int64_t length = parameterNumber(parameters, "length");
    std::int64_t preOffset = parameterNumber(parameters, "preOffset");
    const auto token = parameters.find("token");
    if (token == parameters.end() || token->second.empty() || length == 0) {
        lock.unlock();
        sendRecordResponse(socket, kInvalidRequest);
        return;
    }
    const std::int64_t remainingSeconds = preOffset < length ? futureSeconds(length, preOffset) : 0;
    // A clip ending further ahead would hold the connection's thread (and
    // the client) that long.
    if (length > kMaxClipSeconds || remainingSeconds > kMaxFutureSeconds) {
        lock.unlock();
        sendRecordResponse(socket, kInvalidRecTime);
        return;
    }
    sendRecordResponse(socket, kSuccess);

    if (remainingSeconds > 0) {
        // The clip reaches into the future: wait for it, without the lock.
        preOffset = length;
        lock.unlock();
        if (scriptStopEvent.wait(static_cast<std::uint32_t>(remainingSeconds * 1000))
            == platform::WaitResult::Signalled)
            return;
        lock = lockUnlessStopped(frameLock, scriptStopEvent);
        if (!lock)
            return;
    }

    const std::uint32_t nowSeconds = platform::getTickCount() / 1000;
    ClipCopy clip = copyWindow ? copyWindow(frameStore->preBuffer, nowSeconds, preOffset)
                               : copyClipWindow(frameStore->preBuffer, nowSeconds, preOffset);
    const float rate = clipRate(clip);
    lock.unlock();

    if (rate == 0)
        return; // no usable rate: nothing to record, and the answer is out
    recorder(std::move(clip), token->second, uploadLink, rate);
}

} // namespace record_module
