// fetchReel.cgi: the CGI module that records a clip out of the pre-buffer,
// encodes it as MP4 and uploads it. Its one export is runCGI.

#include "http/CgiInterface.h"
#include "platform/Log.h"
#include "record_module/ClipRecorder.h"
#include "record_module/LastUpload.h"
#include "record_module/ModuleLogInternal.h"
#include "record_module/RecordRequest.h"

#include <ctime>
#include <exception>
#include <type_traits>

extern "C" [[gnu::visibility("default")]] void runCGI(int socket, platform::Mutex* frameLock,
    std::map<std::string, std::string> parameters, FrameStore* frameStore, platform::Event* scriptStopEvent,
    std::string uploadLink, std::string /*serial*/)
{
    // Nothing may escape into the server's thread.
    try {
        if (!frameLock || !scriptStopEvent) {
            record_module::sendRecordResponse(socket, "ERROR_RECORD_FAILURE");
            return;
        }
        record_module::handleRecordRequest(socket, *frameLock, parameters, frameStore, *scriptStopEvent, uploadLink,
            [scriptStopEvent, frameLock, frameStore](
                record_module::ClipCopy clip, const std::string& token, const std::string& link, float rate) {
                // A program that shuts down drops the clip rather than wait
                // for its encoding and upload.
                record_module::RecordOptions options;
                options.stopEvent = scriptStopEvent;
                // The program shows how the newest clip ended.
                options.onEnd = [frameLock, frameStore](const record_module::ClipEnd& end) {
                    record_module::storeLastUpload(*frameLock, *frameStore,
                        record_module::uploadOutcome(end.succeeded, end.reason, std::time(nullptr)));
                };
                record_module::recordClip(std::move(clip), rate, link, token, options);
            });
    } catch (const std::exception& e) {
        platform::log(platform::LogLevel::Error, record_module::kLogName, e.what());
    } catch (...) {
        platform::log(platform::LogLevel::Error, record_module::kLogName, "unexpected failure");
    }
}

static_assert(std::is_same_v<decltype(runCGI), RunCgiFunction>);
