/*
 * Checks the user-facing notices against texts written out separately from the code. Each notice
 * is built without being shown and checked for caption, plain text, buttons and default button.
 * The file also checks the RTSP port notice with its number and tabs, confirmExit's answer for Ok,
 * Cancel and Escape, a notice queued from another thread appearing on the GUI thread, and the wait
 * cursor lasting exactly one scope.
 */
#include "app/gui/Notices.h"

#include "tests/gui/ModalAnswer.h"

#include <QKeyEvent>
#include <QMessageBox>
#include <QPushButton>

#include <gtest/gtest.h>

#include <thread>

namespace app::gui {
namespace {

using sentrel::testing::click;
using sentrel::testing::whenMessageBoxOpens;

// One notice's expected caption and text, and whether a Cancel button appears next to Ok.
struct Expected {
    Notice notice;
    const char* caption;
    const char* text;
    bool withCancel;
};

// The texts as the user must see them, written out independently of the code.
const Expected kExpected[] = {
    { Notice::AnotherInstance, "Sentrel RevUvorad", "Another instance of Sentrel RevUvorad is already running", false },
    { Notice::NoCamera, "Sentrel RevUvorad",
        "No Web Camera detected!\n\nPlease plug in a Web Camera to your PC. If a camera is already plugged in, please "
        "ensure that it is supported by your Operating System and is configured correctly. The application does not "
        "function properly if the Web Camera is not correctly installed.",
        false },
    { Notice::NoCameraAfterRegistration, "Sentrel RevUvorad",
        "No Web Camera detected.\n\nPlease plug in a Web Camera to your PC. If a camera is already plugged in, please "
        "ensure that it is supported by your operating system and is configured correctly. The application may not "
        "function properly if the Web Camera is not correctly installed.",
        false },
    { Notice::AuthenticationFailed, "Sentrel RevUvorad",
        "Authentication Failed.\n\nPlease check your account credentials and try again.", false },
    { Notice::SocketError, "Socket Error",
        "Port 62000 cannot be bound. Another application may be using it. Restarting the application or the PC may "
        "fix the problem",
        false },
    { Notice::RtspNotStarted, "Warning", "Could not start RTSP Server due to some technical issues", false },
    { Notice::ExitConfirmation, "Exit",
        "WARNING: If you close this window, you shut down the monitoring of your camera. It will start up again when "
        "your PC powers up. Please click OK if you want to close the camera application.",
        true },
};

TEST(Notices, EveryBoxShowsItsExactTextCaptionAndButtons)
{
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.caption);
        const auto box = makeNoticeBox(noticeText(e.notice));
        EXPECT_EQ(box->windowTitle().toStdString(), e.caption);
        EXPECT_EQ(box->text().toStdString(), e.text);
        // Plain text: the blank line stays a blank line, nothing is markup.
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        // Only the exit confirmation has Cancel. Every box has Ok as its default button.
        const auto buttons = e.withCancel ? (QMessageBox::Ok | QMessageBox::Cancel) : QMessageBox::Ok;
        EXPECT_EQ(box->standardButtons(), buttons);
        EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), box->button(QMessageBox::Ok));
    }
}

TEST(Notices, RtspPortNoticeNamesThePortBetweenTabs)
{
    // The port number goes into the middle sentence. The tabs between sentences must survive
    // exactly as written.
    const NoticeText notice = rtspPortInUseNotice(2134);
    EXPECT_EQ(notice.caption, "Warning");
    EXPECT_EQ(notice.text,
        "RTSP could not be started due to some technical issues. \tPort 2134 is already in use by another "
        "application. \tYou may edit this value in Sentrel_RevUvorad_CORE_Config.ini \tand restart the application");
    EXPECT_EQ(notice.icon, NoticeIcon::Warning);
}

// confirmExit runs the box in its own loop, so each answer is registered before the call. Ok gives
// true; Cancel and Escape give false.
TEST(Notices, ExitConfirmationIsTrueOnlyForOk)
{
    whenMessageBoxOpens([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Exit");
        click(box, QMessageBox::Ok);
    });
    EXPECT_TRUE(confirmExit());

    whenMessageBoxOpens([](QMessageBox& box) { click(box, QMessageBox::Cancel); });
    EXPECT_FALSE(confirmExit());

    // Escape answers Cancel.
    whenMessageBoxOpens([](QMessageBox& box) {
        QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
        QApplication::sendEvent(&box, &escape);
    });
    EXPECT_FALSE(confirmExit());
}

TEST(Notices, QueuedNoticeFromAWorkerAppearsOnTheGuiThread)
{
    // The worker is joined before any box shows, so queueNotice does not wait for the box. The box
    // appears only once the GUI thread processes events in the loop below, for up to ten seconds.
    std::thread worker([] { queueNotice(rtspPortInUseNotice(554)); });
    worker.join();
    bool seen = false;
    whenMessageBoxOpens([&](QMessageBox& box) {
        seen = true;
        EXPECT_EQ(box.thread(), QApplication::instance()->thread());
        EXPECT_TRUE(box.text().contains("Port 554 is already in use"));
        click(box, QMessageBox::Ok);
    });
    const QDeadlineTimer deadline(10000);
    while (!seen && !deadline.hasExpired())
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    EXPECT_TRUE(seen);
}

TEST(Notices, WaitCursorIsGoneAfterTheScope)
{
    // Precondition: no override cursor is active. WaitCursor sets a wait cursor for its lifetime
    // and must leave none behind.
    ASSERT_EQ(QApplication::overrideCursor(), nullptr);
    {
        WaitCursor wait;
        ASSERT_NE(QApplication::overrideCursor(), nullptr);
        EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::WaitCursor);
    }
    EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

} // namespace
} // namespace app::gui
