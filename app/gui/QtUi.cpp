/*
 * Turns the program's requests into Qt windows, dialogs and a tray icon, all on the one Qt
 * application built here. run() makes a WindowFeed and ties the main window's signals to `actions`
 * for as long as the event loop runs, then schedules startUp() on that loop. While run() is
 * active, actions_ points at `actions`, so a sign-in dialog's register link can reach them.
 * closeProgram() releases every wait cursor, takes the tray icon away and ends the loop; post()
 * hands work from any thread to the UI thread.
 */
#include "app/gui/QtUi.h"

#include "app/gui/Notices.h"
#include "app/gui/Skin.h"
#include "app/gui/UserAccountDlg.h"
#include "app/gui/WindowFeed.h"
#include "platform/Log.h"
#include "platform/Process.h"

#include <QGuiApplication>
#include <QMetaObject>
#include <QTimer>

namespace app::gui {

QtUi::QtUi(int& argc, char** argv)
    : application_(argc, argv)
{
    // The program keeps running after its window closes; the event loop ends only through
    // QApplication::quit() in closeProgram().
    QApplication::setQuitOnLastWindowClosed(false);
    window_.attachTray(&tray_);
}

QtUi::~QtUi() = default;

bool QtUi::showNotice(const NoticeText& notice)
{
    // No parent window is passed to the notice box.
    return gui::showNotice(notice, nullptr);
}

std::optional<AccountInput> QtUi::askAccount(const std::string& user, const std::string& password)
{
    UserAccountDlg dialog;
    dialog.setUserName(QString::fromStdString(user));
    dialog.setPassword(QString::fromStdString(password));
    // The link works while the modal dialog runs; outside run() actions_ is null and a click does
    // nothing.
    QObject::connect(&dialog, &UserAccountDlg::registerRequested, [this] {
        if (actions_)
            actions_->openRegistrationPage();
    });
    // exec() blocks in a nested event loop; the close button, Escape or a window close all give
    // nullopt.
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    return AccountInput { dialog.userName().toStdString(), dialog.password().toStdString() };
}

// busy_ counts the wait cursors pushed: each true pushes one, each false pops one, and a false at
// zero is ignored so Qt's cursor stack never underflows. Example: true, true, false leaves one
// wait cursor and busy_ at 1.
void QtUi::setBusy(bool busy)
{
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
    // quit() has no effect on a loop that is not running yet, so run() checks this flag and skips
    // exec() when the program was already closed.
    closed_ = true;
    // Pops every wait cursor still pushed, however many setBusy(true) calls are pending.
    while (busy_ > 0)
        setBusy(false);
    // Only an icon that was shown at start is removed.
    if (trayShown_)
        tray_.removeIcon();
    window_.closeForShutdown();
    QApplication::quit();
}

void QtUi::post(std::function<void()> task)
{
    // The queued call runs the task on qApp's thread during a later pass of its event loop,
    // whichever thread posts it.
    QMetaObject::invokeMethod(qApp, std::move(task), Qt::QueuedConnection);
}

void QtUi::run(ProgramView& view, ProgramActions& actions, int startDelayMs)
{
    // False when no notification area exists yet; the icon still appears once one does.
    trayShown_
        = tray_.create(QString::fromUtf8(kProgramTitle.data(), qsizetype(kProgramTitle.size())), applicationIcon());
    // The feed lives until run() returns, after the loop ends and before the window and tray it
    // refers to.
    const WindowFeed feed(window_, tray_, view);
    actions_ = &actions;
    // The window's requests reach `actions` only while this call runs: the
    // connections die with `context`.
    QObject context;
    QObject::connect(&window_, &COrviGUIDlg::shutdownRequested, &context, [&actions] { actions.shutdown(); });
    QObject::connect(&window_, &COrviGUIDlg::helpRequested, &context, [&actions] { actions.openHelpPage(); });
    QObject::connect(&window_, &COrviGUIDlg::accountRequested, &context, [&actions] { actions.openLoginPage(); });
    QObject::connect(&window_, &COrviGUIDlg::cameraListOpening, &context, [&actions] { actions.refreshCameraList(); });
    QObject::connect(
        &window_, &COrviGUIDlg::cameraChosen, &context, [&actions](int row) { actions.changeCamera(row); });

    window_.hideToTray();
    // The timer belongs to context, so if exec() is skipped or run() returns first, startUp()
    // never fires.
    QTimer::singleShot(startDelayMs, &context, [&actions] { actions.startUp(); });
    if (!closed_)
        QApplication::exec();
    // From here a later register link reaches nothing.
    actions_ = nullptr;
}

void openInBrowser(const std::string& url)
{
    // A null result means the opener could not be started.
    auto opener = platform::Process::start("/usr/bin/xdg-open", { url });
    if (!opener) {
        platform::logf(platform::LogLevel::Warning, "app", "no browser opener for %s", url.c_str());
        return;
    }
    // Waits up to 10000 ms for the opener to finish; its outcome is not checked.
    opener->waitFor(10000);
}

} // namespace app::gui
