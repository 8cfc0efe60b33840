/*
 * Implements MonitorUi with Qt. Notices and the sign-in dialog run modally, busy state nests a
 * wait cursor, and camera lists go to the main window. post queues work onto the GUI event loop.
 * closeProgram undoes the busy cursors, removes the tray icon, closes the window and leaves the
 * event loop.
 */
#include "app/QtUi.h"

#include "app/gui/Notices.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SystemTray.h"
#include "app/gui/UserAccountDlg.h"
#include "platform/Process.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMetaObject>

#include <cstdio>

namespace app {

QtUi::QtUi(gui::COrviGUIDlg& window, gui::CSystemTray* tray)
    : window_(window)
    , tray_(tray)
{
}

bool QtUi::showNotice(const gui::NoticeText& notice)
{
    return gui::showNotice(notice, nullptr);
}

std::optional<AccountInput> QtUi::askAccount(const std::string& user, const std::string& password)
{
    gui::UserAccountDlg dialog;
    dialog.setUserName(QString::fromStdString(user));
    dialog.setPassword(QString::fromStdString(password));
    // The register button runs registration_ while the dialog stays open; with no action set it
    // does nothing.
    QObject::connect(&dialog, &gui::UserAccountDlg::registerRequested, [this] {
        if (registration_)
            registration_();
    });
    // Cancelling or closing the dialog gives nullopt; the entered values are read only after
    // acceptance.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return AccountInput { dialog.userName().toStdString(), dialog.password().toStdString() };
}

void QtUi::setBusy(bool busy)
{
    // Each busy=true pushes one more override cursor and busy_ counts them, so an unmatched
    // busy=false does nothing and the cursor stack stays balanced.
    if (busy) {
        QGuiApplication::setOverrideCursor(Qt::WaitCursor);
        ++busy_;
    } else if (busy_ > 0) {
        QGuiApplication::restoreOverrideCursor();
        --busy_;
    }
}

void QtUi::showCameraList(const std::vector<std::string>& entries, const std::optional<std::string>& shown)
{
    window_.setCameraEntries(entries);
    window_.showCameraSelection(shown);
}

void QtUi::openPage(const std::string& url)
{
    openInBrowser(url);
}

void QtUi::closeProgram()
{
    // Pops every override cursor still pushed, so none outlives the program's window.
    while (busy_ > 0)
        setBusy(false);
    if (tray_)
        tray_->removeIcon();
    window_.closeForShutdown();
    QApplication::quit();
}

void QtUi::post(std::function<void()> task)
{
    // A queued call on qApp runs the task later on qApp's thread, which lets other threads hand
    // work to the GUI.
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

void openInBrowser(const std::string& url)
{
    auto opener = platform::Process::start("/usr/bin/xdg-open", { url });
    if (!opener) {
        std::fprintf(stderr, "Sentrel_RevUvorad: no browser opener for %s\n", url.c_str());
        return;
    }
    // The wait is capped at 10 s, so a hanging opener holds up the caller no longer than that.
    opener->waitFor(10000);
}

} // namespace app
