// image.cgi: the CGI module behind axis-cgi/jpg/image.cgi, the newest frame
// as one JPEG (and the live page's status line). Its one export is runCGI.

#include "camera_cgi/CgiAnswers.h"
#include "camera_cgi/Snapshot.h"
#include "http/CgiInterface.h"
#include "platform/Log.h"

#include <exception>
#include <type_traits>

extern "C" [[gnu::visibility("default")]] void runCGI(int socket, platform::Mutex* frameLock,
    std::map<std::string, std::string> parameters, FrameStore* frameStore, platform::Event* /*scriptStopEvent*/,
    std::string /*uploadLink*/, std::string /*serial*/)
{
    // Nothing may escape into the server's thread.
    try {
        if (!frameLock) {
            camera_cgi::sendWithin(socket,
                camera_cgi::textAnswer(503, "Service Unavailable", "No frame yet: the camera is starting.\n"),
                camera_cgi::kSendLimit);
            return;
        }
        camera_cgi::answerImageRequest(socket, *frameLock, frameStore, parameters);
    } catch (const std::exception& e) {
        platform::log(platform::LogLevel::Error, camera_cgi::kLogName, e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, camera_cgi::kLogName, "unexpected failure");
    }
}

static_assert(std::is_same_v<decltype(runCGI), RunCgiFunction>);
