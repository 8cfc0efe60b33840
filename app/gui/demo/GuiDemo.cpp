// Shows the program's windows without the rest of the program, for a look
// at the skin and for screenshots. Every user action is printed as a line
// on standard output.
//
//   sentrel_gui_demo [--window main|sign-in|both] [--cameras N]
//                    [--user NAME] [--quit-after MS]

#include "app/CameraSelection.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/Skin.h"
#include "app/gui/SystemTray.h"
#include "app/gui/UserAccountDlg.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QTimer>

#include <cstdio>

namespace {

void say(const QString& line)
{
    std::printf("%s\n", qPrintable(line));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    using namespace app;
    using namespace app::gui;
    QApplication application(argc, argv);
    // The tray keeps the program alive while its window is hidden.
    QApplication::setQuitOnLastWindowClosed(false);

    QCommandLineParser parser;
    parser.addHelpOption();
    const QCommandLineOption windowOption("window", "main, sign-in or both", "which", "both");
    const QCommandLineOption camerasOption("cameras", "number of cameras in the list", "count", "2");
    const QCommandLineOption userOption("user", "user name shown in the sign-in window", "name", "");
    const QCommandLineOption quitOption("quit-after", "end after this many milliseconds", "ms", "0");
    parser.addOptions({ windowOption, camerasOption, userOption, quitOption });
    parser.process(application);
    const QString which = parser.value(windowOption);
    const int cameras = parser.value(camerasOption).toInt();

    CSystemTray tray;
    const bool trayShown = tray.create(QStringLiteral("Sentrel RevUvorad"), applicationIcon());
    say(trayShown ? "tray: icon shown" : "tray: no notification area");

    COrviGUIDlg window;
    window.attachTray(&tray);
    auto fillCameras = [&] {
        window.setCameraEntries(cameraEntryNames(cameras));
        window.showCameraSelection(cameraDisplayTarget(false, std::nullopt, cameras));
    };
    fillCameras();
    QObject::connect(&window, &COrviGUIDlg::cameraListOpening, [&] {
        say("cameraListOpening");
        fillCameras();
    });
    QObject::connect(&window, &COrviGUIDlg::cameraChosen, [](int row) { say(QString("cameraChosen %1").arg(row)); });
    QObject::connect(&window, &COrviGUIDlg::helpRequested, [] { say("helpRequested"); });
    QObject::connect(&window, &COrviGUIDlg::accountRequested, [] { say("accountRequested"); });
    QObject::connect(&window, &COrviGUIDlg::shutdownRequested, [&] {
        say("shutdownRequested");
        tray.removeIcon();
        window.closeForShutdown();
        QApplication::quit();
    });

    const int quitAfterMs = parser.value(quitOption).toInt();
    if (quitAfterMs > 0)
        // exit, not quit: quit first asks the windows to close, and the main
        // window answers a close by hiding to the tray
        QTimer::singleShot(quitAfterMs, &application, [] { QCoreApplication::exit(0); });

    if (which == "main" || which == "both")
        window.showFromTray();
    if (which == "sign-in" || which == "both") {
        QTimer::singleShot(0, &application, [&] {
            UserAccountDlg dialog(which == "both" ? &window : nullptr);
            dialog.setUserName(parser.value(userOption));
            QObject::connect(&dialog, &UserAccountDlg::registerRequested, [] { say("registerRequested"); });
            QObject::connect(&dialog, &UserAccountDlg::signInRequested,
                [](const QString& user, const QString&) { say("signInRequested " + user); });
            const int result = dialog.exec();
            say(QString("sign-in result %1").arg(result));
            if (which == "sign-in")
                QApplication::quit();
        });
    }
    return application.exec();
}
