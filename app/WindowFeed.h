#pragma once
// WindowFeed: what the main window and the tray icon show of the running
// program. The window's preview copies the frame store's current picture
// under the frame lock; the window's status line and the tray tooltip follow
// the status board. The board's listener runs on whichever thread changed
// the status: it only posts the new status to the UI thread, where it is
// shown.
//
// Built and destroyed on the UI thread, after and before the objects it
// refers to. Its destructor unsubscribes and takes the frame source away
// again; updates posted but not yet shown are dropped with it.

#include "app/ProgramStatus.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <cstddef>
#include <string>

namespace platform {
class Mutex;
}

namespace app {

namespace gui {
class COrviGUIDlg;
class CSystemTray;
} // namespace gui

// A QObject so that updates posted to it die with it.
class WindowFeed : public QObject {
public:
    WindowFeed(gui::COrviGUIDlg& window, gui::CSystemTray& tray, StatusBoard& board, platform::Mutex& frameLock);
    ~WindowFeed() override;
    WindowFeed(const WindowFeed&) = delete;
    WindowFeed& operator=(const WindowFeed&) = delete;

private:
    void show(const ProgramStatus& status);

    gui::COrviGUIDlg& window_;
    gui::CSystemTray& tray_;
    StatusBoard& board_;
    std::size_t subscription_ = 0;
};

// "Sentrel RevUvorad" and the status line under it.
QString trayTooltip(const std::string& statusLine);

// A copy of the frame store's current picture (320x240, BGR bytes as the
// capture keeps them), or a null image before the first frame. Holds the
// frame lock only for the copy.
QImage copyCurrentPicture(platform::Mutex& frameLock);

} // namespace app
