/*
 * Builds the dialog content for each notice: the caption, the text, the buttons and the icon.
 * AnotherInstance, NoCamera, NoCameraAfterRegistration and AuthenticationFailed take the program's
 * title as caption, and the others carry their own. ExitConfirmation is the only notice with OK
 * and Cancel. The RTSP port message is built apart because its text names a port.
 */
#include "app/NoticeTexts.h"

namespace app {

NoticeText noticeText(Notice notice)
{
    // A std::string copy of the string_view title, as NoticeText holds its caption as a
    // std::string.
    const std::string program(kProgramTitle);
    switch (notice) {
    case Notice::AnotherInstance:
        return { program, "Another instance of Sentrel RevUvorad is already running", NoticeButtons::Ok,
            NoticeIcon::Information };
    case Notice::NoCamera:
        return { program,
            "No Web Camera detected!\n\nPlease plug in a Web Camera to your PC. If a camera is already plugged in, "
            "please ensure that it is supported by your Operating System and is configured correctly. The "
            "application does not function properly if the Web Camera is not correctly installed.",
            NoticeButtons::Ok, NoticeIcon::Warning };
    case Notice::NoCameraAfterRegistration:
        return { program,
            "No Web Camera detected.\n\nPlease plug in a Web Camera to your PC. If a camera is already plugged in, "
            "please ensure that it is supported by your operating system and is configured correctly. The "
            "application may not function properly if the Web Camera is not correctly installed.",
            NoticeButtons::Ok, NoticeIcon::Warning };
    case Notice::AuthenticationFailed:
        return { program, "Authentication Failed.\n\nPlease check your account credentials and try again.",
            NoticeButtons::Ok, NoticeIcon::Warning };
    case Notice::SocketError:
        return { "Socket Error",
            "Port 62000 cannot be bound. Another application may be using it. Restarting the application or the PC "
            "may fix the problem",
            NoticeButtons::Ok, NoticeIcon::Critical };
    case Notice::RtspNotStarted:
        return { "Warning", "Could not start RTSP Server due to some technical issues", NoticeButtons::Ok,
            NoticeIcon::Warning };
    case Notice::ExitConfirmation:
        return { "Exit",
            "WARNING: If you close this window, you shut down the monitoring of your camera. It will start up again "
            "when your PC powers up. Please click OK if you want to close the camera application.",
            NoticeButtons::OkCancel, NoticeIcon::Warning };
    }
    // Reached only for a value outside the listed enumerators, such as an integer cast to Notice.
    // It gives an empty text under the program's caption, so the function never runs off its end.
    return { program, {}, NoticeButtons::Ok, NoticeIcon::None };
}

NoticeText rtspPortInUseNotice(int port)
{
    // The port is written in decimal, so port 8554 reads "Port 8554 is already in use". The tab
    // characters stand between the sentences as written.
    return { "Warning",
        "RTSP could not be started due to some technical issues. \tPort " + std::to_string(port)
            + " is already in use by another application. \tYou may edit this value in "
              "Sentrel_RevUvorad_CORE_Config.ini \tand restart the application",
        NoticeButtons::Ok, NoticeIcon::Warning };
}

} // namespace app
