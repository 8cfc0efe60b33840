#pragma once
// The user interface of a desktop session: the skinned main window, the
// tray icon, the sign-in dialog and message boxes. GUI thread only, except
// post().

#include "app/MonitorUi.h"

#include <functional>

namespace app::gui {
class COrviGUIDlg;
class CSystemTray;
} // namespace app::gui

namespace app {

class QtUi : public MonitorUi {
public:
    // The window and the tray must outlive this object; `tray` may be null
    // when the desktop has no notification area.
    QtUi(gui::COrviGUIDlg& window, gui::CSystemTray* tray);

    // What the sign-in dialog's register button opens.
    void setRegistrationAction(std::function<void()> action) { registration_ = std::move(action); }

    bool showNotice(const gui::NoticeText& notice) override;
    std::optional<AccountInput> askAccount(const std::string& user, const std::string& password) override;
    void setBusy(bool busy) override;
    void showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown) override;
    void openPage(const std::string& url) override;
    void closeProgram() override;
    void post(std::function<void()> task) override;

private:
    gui::COrviGUIDlg& window_;
    gui::CSystemTray* tray_;
    std::function<void()> registration_;
    int busy_ = 0;
};

// Opens `url` with the desktop's default browser (xdg-open) and waits at most
// 10 seconds for the opener; nothing happens when there is none.
void openInBrowser(const std::string& url);

} // namespace app
