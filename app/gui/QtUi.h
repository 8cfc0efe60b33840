#pragma once
// The windowed face of the program: the Qt application, the skinned main
// window, the tray icon, the sign-in dialog and message boxes. Made and used
// on the UI thread only, except post().

#include "app/WindowFace.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SystemTray.h"

#include <QApplication>

namespace app::gui {

class QtUi : public WindowFace {
public:
    // `argc` must outlive this object (Qt keeps a reference).
    QtUi(int& argc, char** argv);
    ~QtUi() override;

    bool showNotice(const NoticeText& notice) override;
    std::optional<AccountInput> askAccount(const std::string& user, const std::string& password) override;
    void setBusy(bool busy) override;
    void showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown) override;
    void openPage(const std::string& url) override;
    void closeProgram() override;
    void post(std::function<void()> task) override;
    void run(ProgramView& view, ProgramActions& actions, int startDelayMs) override;

private:
    QApplication application_;
    CSystemTray tray_;
    COrviGUIDlg window_;
    bool trayShown_ = false;
    bool closed_ = false;
    ProgramActions* actions_ = nullptr; // during run()
    int busy_ = 0;
};

// Opens `url` with the desktop's default browser (xdg-open) and waits at most
// 10 seconds for the opener; nothing happens when there is none.
void openInBrowser(const std::string& url);

} // namespace app::gui
