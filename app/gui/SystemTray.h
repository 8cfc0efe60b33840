#pragma once
// CSystemTray: the program's icon in the notification area with its menu
// "Show", "Hide", a separator and "Exit". "Show" is the default item (shown
// bold); a double-click on the icon runs it. The menu's choices are only
// announced as signals; the owner decides what they do.
//
// When the notification area goes away and comes back (its host restarted),
// the icon is registered again by Qt, also when no area existed at start.
// GUI thread only.

#include <QObject>
#include <QString>

#include <memory>

class QAction;
class QIcon;
class QMenu;
class QSystemTrayIcon;
class QWidget;

namespace app::gui {

class CSystemTray : public QObject {
    Q_OBJECT
public:
    // The longest tooltip the icon carries; longer texts are cut.
    static constexpr int kMaxTooltipChars = 127;

    explicit CSystemTray(QObject* parent = nullptr);
    ~CSystemTray() override;

    // Shows the icon with the tooltip. True when a notification area exists
    // now to take it; else the icon appears once one does.
    bool create(const QString& tooltip, const QIcon& icon);
    void setTooltip(const QString& tooltip);
    QString tooltip() const;
    // Takes the icon out of the notification area (at shutdown).
    void removeIcon();
    bool isRemoved() const { return removed_; }

    // Whether the desktop offers a notification area now.
    static bool notificationAreaAvailable();

    // A window hidden "to the tray" disappears from the task bar and can be
    // brought back with "Show". Without a notification area it is minimised
    // instead, so it can never become unreachable.
    void minimiseToTray(QWidget& window) const;
    // Brings the window back and to the foreground.
    static void restoreFromTray(QWidget& window);

    QMenu& menu() { return *menu_; }
    QAction& showAction() { return *show_; }
    QAction& hideAction() { return *hide_; }
    QAction& exitAction() { return *exit_; }
    QSystemTrayIcon& icon() { return *icon_; }

Q_SIGNALS:
    void showRequested();
    void hideRequested();
    void exitRequested();

private:
    std::unique_ptr<QMenu> menu_; // the icon's context menu; the icon does not own it
    QAction* show_ = nullptr; // owned by menu_
    QAction* hide_ = nullptr;
    QAction* exit_ = nullptr;
    QSystemTrayIcon* icon_ = nullptr; // child of this object
    bool removed_ = true;
};

} // namespace app::gui
