#pragma once
// COrviGUIDlg: the program's main window, a borderless skinned window of
// 639x269 pixels shaped from its skin picture. It shows the camera list and
// four picture buttons (close, minimise, help, account) and is normally
// hidden in the notification area. While shown, a small live preview of
// the camera's picture sits where the skin draws its webcam, with the
// program's status line under it.
//
// The window holds no program logic: user actions come out as signals and
// the owner fills the camera list through plain methods. What the window
// does on its own: "Hide", the minimise button and a window close (Alt+F4,
// title-bar close) hide it to the tray; "Show" and a tray double-click show
// it; the close button and the tray's "Exit" ask the exit confirmation and
// emit shutdownRequested() on OK; Escape does nothing; dragging the
// background moves the window.
//
// GUI thread only.

#include "app/gui/CameraPreview.h"
#include "app/gui/WindowSkin.h"

#include <QPointer>
#include <QString>
#include <QWidget>

#include <optional>
#include <string>
#include <vector>

class QLabel;

namespace app::gui {

class CameraComboBox;
class CameraPreview;
class CSystemTray;
class ImageButton;

class COrviGUIDlg : public QWidget {
    Q_OBJECT
public:
    explicit COrviGUIDlg(QWidget* parent = nullptr);
    ~COrviGUIDlg() override;

    // Lets the tray's menu drive the window ("Show", "Hide", "Exit") and
    // decides whether hiding means the tray or the task bar. Not owned.
    void attachTray(CSystemTray* tray);

    // Replaces the camera list's entries (no selection, no signal).
    void setCameraEntries(const std::vector<std::string>& names);
    std::vector<std::string> cameraEntries() const;
    // Shows the entry found by findCameraEntry for target selected, or no
    // selection when target is empty or nothing matches (no signal).
    void showCameraSelection(const std::optional<std::string>& target);
    // The row shown selected, -1 for none.
    int cameraSelection() const;

    // Where the preview takes its pictures from (see CameraPreview). It is
    // asked only while the window is shown.
    void setFrameSource(CameraPreview::FrameSource source);
    // The status line under the preview, cut with "..." when it is too long
    // for its place; the whole line is its tooltip.
    void setStatusLine(const QString& line);
    QString statusLine() const { return statusText_; }

    // The exit confirmation, one at a time (a second request while it is
    // open is dropped). On OK emits shutdownRequested() and returns true.
    bool confirmExit();

    // The shutdown's last step: closes the window for good (a close no
    // longer hides it to the tray).
    void closeForShutdown();

public Q_SLOTS:
    void showFromTray();
    void hideToTray();

Q_SIGNALS:
    // The user confirmed the exit: run the shutdown sequence.
    void shutdownRequested();
    void helpRequested();
    void accountRequested();
    // The camera list is about to open: rebuild its entries and the shown
    // selection now; the list opens right after the handlers return.
    void cameraListOpening();
    // The user chose the camera entry at row index.
    void cameraChosen(int index);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    WindowSkin skin_;
    ImageButton* close_; // children of this window
    ImageButton* minimise_;
    ImageButton* help_;
    ImageButton* account_;
    CameraComboBox* camera_;
    CameraPreview* preview_;
    QLabel* status_;
    QString statusText_;
    QPointer<CSystemTray> tray_;
    bool confirming_ = false;
    bool closingForGood_ = false;
};

} // namespace app::gui
