/*
 * Answers image.cgi. With a status key, statusLine reads the newest frame's time stamp and the
 * last upload outcome under the frame lock and formats them after letting it go. Otherwise
 * copyNewestFrame supplies the JPEG, sent with a Content-Length head, or a 503 goes out when there
 * is none.
 */
#include "camera_cgi/Snapshot.h"

#include "camera_cgi/CgiAnswers.h"
#include "camera_cgi/FrameCopy.h"
#include "platform/Log.h"
#include "platform/Mutex.h"
#include "platform/TickCount.h"

#include <cstdio>
#include <ctime>
#include <mutex>

namespace camera_cgi {
namespace {

std::string utcTime(std::int64_t unixTime)
{
    const std::time_t t = static_cast<std::time_t>(unixTime);
    std::tm parts {};
    // Starts as "?", so a time gmtime_r cannot convert still prints something.
    char text[32] = "?";
    if (::gmtime_r(&t, &parts))
        std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
    return text;
}

} // namespace

std::string statusLine(platform::Mutex& frameLock, const FrameStore* store, std::uint32_t now)
{
    if (!store)
        return "No camera.";
    bool haveFrame = false;
    std::uint32_t frameTime = 0;
    FrameStore::UploadOutcome upload;
    {
        std::lock_guard lock(frameLock);
        if (!store->preBuffer.empty() && store->preBuffer.back()) {
            haveFrame = true;
            frameTime = store->preBuffer.back()->timestamp;
        }
        // The outcome is copied inside the lock, so its detail text cannot change while it is
        // formatted.
        upload = store->lastUpload;
    }
    char frame[64] = "No frame yet.";
    if (haveFrame)
        std::snprintf(frame, sizeof frame, "Newest frame %.1f s ago.", (now - frameTime) / 1000.0);
    std::string line = frame;
    line += " Last clip upload: ";
    if (upload.unixTime == 0)
        line += "none yet.";
    else if (upload.succeeded)
        line += "succeeded " + utcTime(upload.unixTime) + ".";
    else {
        // The copy's detail is cut at its last byte, so a text without a terminator cannot be read
        // past its end.
        upload.detail[sizeof upload.detail - 1] = '\0';
        line += "failed " + utcTime(upload.unixTime) + (upload.detail[0] ? " (" + std::string(upload.detail) + ")" : "")
            + ".";
    }
    return line;
}

void answerImageRequest(int socket, platform::Mutex& frameLock, const FrameStore* store,
    const std::map<std::string, std::string>& parameters)
{
    // Any "status" key counts, whatever its value.
    if (parameters.count("status") != 0) {
        sendWithin(
            socket, textAnswer(200, "OK", statusLine(frameLock, store, platform::getTickCount()) + "\n"), kSendLimit);
        return;
    }
    const auto frame = copyNewestFrame(frameLock, store);
    if (!frame) {
        sendWithin(
            socket, textAnswer(503, "Service Unavailable", "No frame yet: the camera is starting.\n"), kSendLimit);
        return;
    }
    std::string answer = "HTTP/1.0 200 OK\r\n"
                         "Content-Type: image/jpeg\r\n"
                         "Content-Length: "
        + std::to_string(frame->jpeg.size())
        + "\r\n"
          "Cache-Control: no-cache\r\n"
          "Connection: close\r\n\r\n";
    answer += frame->jpeg;
    if (!sendWithin(socket, answer, kSendLimit))
        platform::log(platform::LogLevel::Debug, kLogName, "snapshot not delivered: the client went away");
}

} // namespace camera_cgi
