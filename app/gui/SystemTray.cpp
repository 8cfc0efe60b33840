/*
 * Builds the tray icon and its context menu and turns the menu's choices into signals. A
 * double-click runs the menu's default action, so it acts like choosing Show. removed_ records
 * whether the icon is hidden, and minimiseToTray() uses it to choose between hiding and
 * minimising.
 */
#include "app/gui/SystemTray.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QWidget>

namespace app::gui {

CSystemTray::CSystemTray(QObject* parent)
    : QObject(parent)
    , menu_(std::make_unique<QMenu>())
    , icon_(new QSystemTrayIcon(this))
{
    menu_->setObjectName(QStringLiteral("trayMenu"));
    show_ = menu_->addAction(QStringLiteral("Show"));
    hide_ = menu_->addAction(QStringLiteral("Hide"));
    menu_->addSeparator();
    exit_ = menu_->addAction(QStringLiteral("Exit"));
    menu_->setDefaultAction(show_);
    icon_->setContextMenu(menu_.get());

    connect(show_, &QAction::triggered, this, &CSystemTray::showRequested);
    connect(hide_, &QAction::triggered, this, &CSystemTray::hideRequested);
    connect(exit_, &QAction::triggered, this, &CSystemTray::exitRequested);
    // Only a double-click is handled here; the context menu opens through Qt itself.
    connect(icon_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
        if (reason != QSystemTrayIcon::DoubleClick)
            return;
        // Goes through the default action, so a double-click triggers showRequested exactly as the
        // menu item does.
        if (QAction* item = menu_->defaultAction())
            item->trigger();
    });
}

CSystemTray::~CSystemTray()
{
    // Without the explicit delete below, ~QObject would delete the child icon only after menu_ had
    // already been freed.
    removeIcon();
    // The icon refers to the menu; it goes first.
    delete icon_;
}

bool CSystemTray::create(const QString& tooltip, const QIcon& icon)
{
    icon_->setIcon(icon);
    setTooltip(tooltip);
    icon_->show();
    // Cleared even when no notification area exists now, since Qt shows the icon once one appears.
    removed_ = false;
    return notificationAreaAvailable();
}

void CSystemTray::setTooltip(const QString& tooltip)
{
    // Example: a 200-character text keeps its first 127 characters.
    icon_->setToolTip(tooltip.left(kMaxTooltipChars));
}

QString CSystemTray::tooltip() const
{
    return icon_->toolTip();
}

void CSystemTray::removeIcon()
{
    icon_->hide();
    removed_ = true;
}

bool CSystemTray::notificationAreaAvailable()
{
    return QSystemTrayIcon::isSystemTrayAvailable();
}

void CSystemTray::minimiseToTray(QWidget& window) const
{
    // A removed icon or a missing area would leave a hidden window with no way back, so it is
    // minimised instead.
    if (!removed_ && notificationAreaAvailable())
        window.hide();
    else
        window.showMinimized();
}

void CSystemTray::restoreFromTray(QWidget& window)
{
    // showNormal() undoes both a hide and a minimise.
    window.showNormal();
    window.raise();
    window.activateWindow();
}

} // namespace app::gui
