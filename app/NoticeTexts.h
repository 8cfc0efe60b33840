#pragma once
// Every message the program shows the user, with its caption and buttons.
// Qt-free, so a run without windows can print the same texts.

#include <string>
#include <string_view>

namespace app {

enum class NoticeButtons { Ok, OkCancel };
enum class NoticeIcon { None, Information, Warning, Critical };

struct NoticeText {
    std::string caption;
    std::string text;
    NoticeButtons buttons = NoticeButtons::Ok;
    NoticeIcon icon = NoticeIcon::None;
};

enum class Notice {
    AnotherInstance, // a second copy was started
    NoCamera, // no capture device at start-up; shutdown follows
    NoCameraAfterRegistration, // camera added to the account, yet none plugged in
    AuthenticationFailed, // the service rejected the account
    SocketError, // port 62000 cannot be bound; shutdown follows
    RtspNotStarted, // the RTSP thread got no parameters
    ExitConfirmation, // OK ends monitoring, Cancel keeps it
};

// Caption of the messages that name none: the program's own name.
inline constexpr std::string_view kProgramTitle = "Sentrel RevUvorad";

NoticeText noticeText(Notice notice);

// The RTSP port cannot be bound; the text names the port.
NoticeText rtspPortInUseNotice(int port);

} // namespace app
