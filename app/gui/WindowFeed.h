#pragma once
// WindowFeed: what the main window and the tray icon show of the running
// program. The window's preview copies the program's current picture; the
// window's status line and the tray tooltip follow the status. The status
// listener runs on whichever thread changed the status: it only posts the
// new line to the UI thread, where it is shown.
//
// Built and destroyed on the UI thread, after and before the objects it
// refers to. Its destructor stops watching and takes the frame source away
// again; updates posted but not yet shown are dropped with it.

#include "app/WindowFace.h"

#include <QImage>
#include <QObject>
#include <QString>

#include <cstddef>
#include <string>

namespace app::gui {

class COrviGUIDlg;
class CSystemTray;

// A QObject so that updates posted to it die with it.
class WindowFeed : public QObject {
public:
    WindowFeed(COrviGUIDlg& window, CSystemTray& tray, ProgramView& view);
    ~WindowFeed() override;
    WindowFeed(const WindowFeed&) = delete;
    WindowFeed& operator=(const WindowFeed&) = delete;

private:
    void show(const std::string& line);

    COrviGUIDlg& window_;
    CSystemTray& tray_;
    ProgramView& view_;
    std::size_t subscription_ = 0;
};

// "Sentrel RevUvorad" and the status line under it.
QString trayTooltip(const std::string& statusLine);

// A copy of the program's current picture (320x240), or a null image before
// the first frame. The image is allocated before the view takes the frame
// lock, so only bytes are copied under it.
QImage copyCurrentPicture(ProgramView& view);

} // namespace app::gui
