#pragma once
// The RTSP thread: builds the camera's RTSP server on the configured port
// and runs its event loop until the stop flag is set.

#include "streaming/H264RTSPServer.h"

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

namespace platform {
class Mutex;
}

namespace streaming {

// What MonitoringCore hands to the RTSP thread. Everything it points to
// must outlive the thread.
struct RtspParameterBlock {
    // CAMERA_USERNAME and CAMERA_PASSWORD of the user configuration ("" when
    // missing), read under the user-config lock. Called once, on the RTSP
    // thread.
    std::function<CameraCredentials()> cameraCredentials;
    // RTSP_PORT of the CORE configuration ("2134" by default).
    std::string rtspPort;
    // The RTSP stop flag: the loop ends once it is non-zero (the shutdown
    // writes 0x61). Written by the dialog thread.
    const std::atomic<unsigned char>* stopFlag = nullptr;
    // The frame lock guarding the frame store.
    platform::Mutex* frameLock = nullptr;
    // Told the bound port once the server listens (optional).
    std::function<void(int port)> onListening;
};

// Shows a message box with no owner, the warning icon and this title and
// text. The dialog's implementation may be called from the RTSP thread.
using WarningNotice = std::function<void(std::string_view title, std::string_view text)>;

inline constexpr const char* kWarningTitle = "Warning";
inline constexpr const char* kNoParametersNotice = "Could not start RTSP Server due to some technical issues";
// %d is the port.
inline constexpr const char* kPortNotice
    = "RTSP could not be started due to some technical issues. \tPort %d is already in use by another "
      "application. \tYou may edit this value in Sentrel_RevUvorad_CORE_Config.ini \tand restart the application";

inline constexpr int kRtspThreadDone = 0;
inline constexpr int kRtspThreadFailed = -2;

// The notice text for a port that cannot be bound.
std::string portNoticeText(int port);

// The thread entry. Without a parameter block (or without its stop flag,
// frame lock or credential reader) it shows the first notice and returns
// -2; when the port cannot be bound, the port notice and -2. Otherwise it
// serves until the stop flag is set, closes every client and returns 0.
// Digest authentication is asked for only when both camera credentials are
// non-empty. No exception leaves it.
int rtspThread(const RtspParameterBlock* block, const WarningNotice& showWarning);

// Logs the notice as a warning line; for programs without a window.
void printWarning(std::string_view title, std::string_view text);

} // namespace streaming
