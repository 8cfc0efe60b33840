// video.cgi: the CGI module behind axis-cgi/mjpg/video.cgi, the live MJPEG
// stream. Its one export is runCGI.

#include "camera_cgi/CgiAnswers.h"
#include "camera_cgi/MjpegStream.h"
#include "camera_cgi/StreamSlots.h"
#include "http/CgiInterface.h"
#include "platform/Log.h"

#include <exception>
#include <type_traits>

namespace {

// The streams of this module. The server loads the module per request, but
// it stays loaded while any call into it runs, so the count lives as long
// as a stream holds a place in it; once unloaded, none runs.
camera_cgi::StreamSlots& runningStreams()
{
    static camera_cgi::StreamSlots slots(camera_cgi::kMaxStreams);
    return slots;
}

} // namespace

extern "C" [[gnu::visibility("default")]] void runCGI(int socket, platform::Mutex* frameLock,
    std::map<std::string, std::string> parameters, FrameStore* frameStore, platform::Event* scriptStopEvent,
    std::string /*uploadLink*/, std::string /*serial*/)
{
    // Nothing may escape into the server's thread.
    try {
        if (!frameLock || !scriptStopEvent) {
            camera_cgi::sendWithin(socket,
                camera_cgi::textAnswer(503, "Service Unavailable", "The camera is not running.\n"),
                camera_cgi::kSendLimit);
            return;
        }
        camera_cgi::answerVideoRequest(socket, *frameLock, frameStore, *scriptStopEvent, parameters, runningStreams());
    } catch (const std::exception& e) {
        platform::log(platform::LogLevel::Error, camera_cgi::kLogName, e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, camera_cgi::kLogName, "unexpected failure");
    }
}

static_assert(std::is_same_v<decltype(runCGI), RunCgiFunction>);
