/*
 * Checks the borderless main window through its child widgets, which it finds by object name. The
 * checks cover its shape and control positions, the elided status line, exit confirmation from
 * both the close button and the tray, hiding without ending, the buttons' signals and hover
 * pictures, the camera list's selection and rebuild on opening, and dragging by the background.
 * gtest builds a new fixture, and so a new window, for each test. Tests that need real painting or
 * focus call showWindow first. A handler for a modal message box is registered before the action
 * that opens it, because that action returns only once the box has been answered.
 */
#include "app/CameraSelection.h"
#include "app/gui/CameraComboBox.h"
#include "app/gui/ImageButton.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"
#include "app/gui/SystemTray.h"

#include "tests/gui/ModalAnswer.h"

#include <QAbstractItemView>
#include <QLabel>
#include <QMessageBox>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace app::gui {
namespace {

using sentrel::testing::click;
using sentrel::testing::whenMessageBoxOpens;

// The exact confirmation text. It is compared in full both for the close button and for the tray's
// Exit.
const char* const kExitText = "WARNING: If you close this window, you shut down the monitoring of your camera. It "
                              "will start up again when your PC powers up. Please click OK if you want to close the "
                              "camera application.";

class MainWindowTest : public ::testing::Test {
protected:
    // Looks the button up by object name. A missing name is recorded as a non-fatal failure that
    // names it.
    ImageButton& button(const char* name)
    {
        auto* found = window_.findChild<ImageButton*>(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    // The camera list, found under its object name with no check.
    CameraComboBox& combo() { return *window_.findChild<CameraComboBox*>("cameraCombo"); }

    // An ASSERT inside this void helper ends only the helper, so a window that is never exposed
    // fails here while the calling test keeps running.
    void showWindow()
    {
        window_.showFromTray();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // A new window for each test, because the fixture is built per test.
    COrviGUIDlg window_;
};

// Minimum equal to maximum pins the size at 639x269. The mask leaves out the corner at (0,0) but
// holds the centre point (320,130), so the window is shaped and not a full rectangle.
TEST_F(MainWindowTest, IsABorderlessShapedWindowWithItsControlsInPlace)
{
    EXPECT_EQ(window_.windowTitle(), "Sentrel RevUvorad");
    EXPECT_TRUE(window_.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_EQ(window_.minimumSize(), QSize(639, 269));
    EXPECT_EQ(window_.maximumSize(), QSize(639, 269));
    EXPECT_FALSE(window_.mask().isEmpty());
    EXPECT_FALSE(window_.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(window_.mask().contains(QPoint(320, 130)));

    struct Place {
        const char* name;
        QRect rect;
    };
    // The three title buttons are 20x20 on the same row. Going right to left they are close,
    // minimise and help, 22 and 24 pixels apart. The account button sits lower.
    const Place places[] = {
        { "closeButton", QRect(607, 13, 20, 20) },
        { "minimiseButton", QRect(585, 13, 20, 20) },
        { "helpButton", QRect(561, 13, 20, 20) },
        { "accountButton", QRect(450, 153, 154, 24) },
    };
    for (const Place& place : places) {
        EXPECT_EQ(button(place.name).geometry(), place.rect) << place.name;
        EXPECT_EQ(button(place.name).cursor().shape(), Qt::PointingHandCursor) << place.name;
    }
    EXPECT_EQ(combo().pos(), QPoint(391, 124));
    EXPECT_EQ(combo().width(), 215);
    EXPECT_EQ(combo().maxVisibleItems(), 5);
}

// The preview and the status line are each checked against three things: the window's rectangle,
// its mask and every control.
TEST_F(MainWindowTest, PreviewAndStatusLineSitInsideTheWindowClearOfEveryControl)
{
    auto* preview = window_.findChild<QWidget*>("cameraPreview");
    auto* status = window_.findChild<QLabel*>("statusLine");
    ASSERT_NE(preview, nullptr);
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(preview->geometry(), QRect(22, 62, 160, 120));
    EXPECT_EQ(status->geometry().topLeft(), QPoint(22, 194));

    const QRegion shape = window_.mask();
    const QWidget* controls[] = { &button("closeButton"), &button("minimiseButton"), &button("helpButton"),
        &button("accountButton"), &combo() };
    for (const QWidget* added : std::initializer_list<const QWidget*> { preview, status }) {
        SCOPED_TRACE(added->objectName().toStdString());
        const QRect r = added->geometry();
        EXPECT_TRUE(window_.rect().contains(r));
        // The mask cut to r equals r only when every pixel of r lies inside the shape.
        EXPECT_EQ(shape.intersected(r), QRegion(r)) << "cut by the window's shape";
        for (const QWidget* control : controls)
            EXPECT_FALSE(r.intersects(control->geometry())) << control->objectName().toStdString();
    }
    EXPECT_FALSE(preview->geometry().intersects(status->geometry()));
    EXPECT_GT(status->geometry().top(), preview->geometry().bottom()) << "the status line belongs under the preview";
}

// Each line is set and read back whole. The tooltip always carries the whole line. The shown text
// must fit the label's contents width, whether it is cut or not.
TEST_F(MainWindowTest, StatusLineIsCutToItsPlaceWithTheWholeLineInItsTooltip)
{
    auto* status = window_.findChild<QLabel*>("statusLine");
    ASSERT_NE(status, nullptr);
    struct Case {
        QString line;
        bool fits;
    };
    // The cases are a short line that fits, a long one that must be cut, and an empty line, which
    // counts as fitting.
    const Case cases[] = {
        { "Not signed in | Not monitoring", true },
        { "Signed in as alice | Camera live | Tunnels 2/2 connected | Last clip 2026-12-12 14:02 failed "
          "(could not reach the upload receiver)",
            false },
        { "", true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line.toStdString());
        window_.setStatusLine(c.line);
        EXPECT_EQ(window_.statusLine(), c.line);
        EXPECT_EQ(status->toolTip(), c.line);
        EXPECT_LE(status->fontMetrics().horizontalAdvance(status->text()), status->contentsRect().width());
        if (c.fits) {
            EXPECT_EQ(status->text(), c.line);
        } else {
            // A cut line ends in U+2026, the ellipsis. Dropping that one character must leave a
            // prefix of the full line.
            EXPECT_TRUE(status->text().endsWith(QChar(0x2026))) << status->text().toStdString();
            EXPECT_TRUE(c.line.startsWith(status->text().chopped(1)));
        }
    }
}

// Cancel emits no shutdownRequested and leaves the window shown. Ok emits it exactly once.
TEST_F(MainWindowTest, CloseButtonAsksFirstAndCancelKeepsTheWindow)
{
    showWindow();
    QSignalSpy shutdown(&window_, &COrviGUIDlg::shutdownRequested);

    whenMessageBoxOpens([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Exit");
        EXPECT_EQ(box.text(), kExitText);
        click(box, QMessageBox::Cancel);
    });
    QTest::mouseClick(&button("closeButton"), Qt::LeftButton);
    EXPECT_EQ(shutdown.count(), 0);
    EXPECT_TRUE(window_.isVisible());

    whenMessageBoxOpens([](QMessageBox& box) { click(box, QMessageBox::Ok); });
    QTest::mouseClick(&button("closeButton"), Qt::LeftButton);
    EXPECT_EQ(shutdown.count(), 1);
}

// While the first question is open, the handler triggers Exit again and then counts the visible
// message boxes, expecting one. If a second box did open, the 200 ms timer rejects it, so the
// nested trigger returns and the test fails instead of blocking. boxesOpen starts at -1 so that a
// handler which never ran cannot pass as 1.
TEST_F(MainWindowTest, TrayExitAsksTheSameConfirmationOnlyOnceAtATime)
{
    CSystemTray tray;
    window_.attachTray(&tray);
    QSignalSpy shutdown(&window_, &COrviGUIDlg::shutdownRequested);

    int boxesOpen = -1;
    bool secondBox = false;
    whenMessageBoxOpens([&](QMessageBox& box) {
        EXPECT_EQ(box.text(), kExitText);
        // Should a second question open, answer it, so the test fails instead of hanging.
        QTimer::singleShot(200, &box, [&] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* other = qobject_cast<QMessageBox*>(w);
                if (other != nullptr && other != &box && other->isVisible()) {
                    secondBox = true;
                    other->reject();
                }
            }
        });
        // A second "Exit" (or close click) while the question is open is dropped.
        tray.exitAction().trigger();
        boxesOpen = 0;
        for (QWidget* w : QApplication::topLevelWidgets())
            boxesOpen += qobject_cast<QMessageBox*>(w) != nullptr && w->isVisible();
        click(box, QMessageBox::Ok);
    });
    tray.exitAction().trigger();
    EXPECT_EQ(boxesOpen, 1);
    EXPECT_FALSE(secondBox);
    EXPECT_EQ(shutdown.count(), 1);
}

// Escape does not end the window. With the offscreen platform there is no notification area, so
// close() is refused and the window is minimised. The tray's show and hide actions toggle only the
// minimised state. Only closeForShutdown hides the window.
TEST_F(MainWindowTest, EscapeAndClosingNeverEndTheWindow)
{
    showWindow();
    QTest::keyClick(&window_, Qt::Key_Escape);
    EXPECT_TRUE(window_.isVisible());

    // No notification area here (offscreen): "hiding" minimises, the window
    // stays reachable.
    CSystemTray tray;
    tray.create("Sentrel RevUvorad", applicationIcon());
    window_.attachTray(&tray);
    EXPECT_FALSE(window_.close());
    EXPECT_TRUE(window_.isVisible());
    EXPECT_TRUE(window_.windowState() & Qt::WindowMinimized);

    tray.showAction().trigger();
    EXPECT_FALSE(window_.windowState() & Qt::WindowMinimized);
    tray.hideAction().trigger();
    EXPECT_TRUE(window_.windowState() & Qt::WindowMinimized);

    window_.closeForShutdown();
    EXPECT_FALSE(window_.isVisible());
}

// Help and account each emit their signal once. An enter event at (5,5) marks the minimise button
// hovered. Clicking it minimises the window and must also clear the hover state.
TEST_F(MainWindowTest, ButtonsRaiseTheirSignalsAndMinimiseLeavesNoHoverBehind)
{
    showWindow();
    QSignalSpy help(&window_, &COrviGUIDlg::helpRequested);
    QSignalSpy account(&window_, &COrviGUIDlg::accountRequested);
    QTest::mouseClick(&button("helpButton"), Qt::LeftButton);
    QTest::mouseClick(&button("accountButton"), Qt::LeftButton);
    EXPECT_EQ(help.count(), 1);
    EXPECT_EQ(account.count(), 1);

    ImageButton& minimise = button("minimiseButton");
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), minimise.mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(&minimise, &enter);
    ASSERT_TRUE(minimise.isHovered());
    QTest::mouseClick(&minimise, Qt::LeftButton);
    EXPECT_FALSE(minimise.isHovered());
    EXPECT_TRUE(window_.windowState() & Qt::WindowMinimized);
}

// An enter event swaps to the hover picture and a leave event restores the normal one. The account
// button uses one picture for both states, so it must look the same throughout.
TEST_F(MainWindowTest, ButtonsShowTheirHoverPictureOnlyUnderThePointer)
{
    struct Hover {
        const char* name;
        SkinBitmap normal;
        SkinBitmap hover;
    };
    const Hover hovers[] = {
        { "closeButton", SkinBitmap::Close, SkinBitmap::CloseHover },
        { "minimiseButton", SkinBitmap::Minimise, SkinBitmap::MinimiseHover },
        { "helpButton", SkinBitmap::Help, SkinBitmap::HelpHover },
        { "accountButton", SkinBitmap::Account, SkinBitmap::Account }, // it has no hover picture
    };
    for (const Hover& h : hovers) {
        SCOPED_TRACE(h.name);
        ImageButton& b = button(h.name);
        EXPECT_EQ(b.currentPixmap().toImage(), skinImage(h.normal));
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), b.mapToGlobal(QPointF(1, 1)));
        QApplication::sendEvent(&b, &enter);
        EXPECT_EQ(b.currentPixmap().toImage(), skinImage(h.hover));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&b, &leave);
        EXPECT_EQ(b.currentPixmap().toImage(), skinImage(h.normal));
    }
}

// With ten entries, "Camera #1" selects row 9 ("Camera #10"). Lower-case "camera #3" still selects
// row 2. "Camera #11" and nullopt both give -1. None of these calls emits cameraChosen; only a
// choice made by the user does.
TEST_F(MainWindowTest, CameraListShowsThePrefixMatchWithoutSignallingAChoice)
{
    QSignalSpy chosen(&window_, &COrviGUIDlg::cameraChosen);
    window_.setCameraEntries(cameraEntryNames(10));
    EXPECT_EQ(window_.cameraSelection(), -1);
    window_.showCameraSelection(std::string("Camera #1"));
    EXPECT_EQ(window_.cameraSelection(), 9);
    EXPECT_EQ(combo().currentText(), "Camera #10");
    window_.showCameraSelection(std::string("camera #3"));
    EXPECT_EQ(window_.cameraSelection(), 2);
    window_.showCameraSelection(std::string("Camera #11"));
    EXPECT_EQ(window_.cameraSelection(), -1);
    window_.showCameraSelection(std::nullopt);
    EXPECT_EQ(window_.cameraSelection(), -1);
    EXPECT_EQ(chosen.count(), 0);
}

// The handler sees one row, then rebuilds the list to three and selects "Camera #2". The open
// popup then shows three rows with row 1 selected, so cameraListOpening is emitted before the
// popup takes its rows.
TEST_F(MainWindowTest, OpeningTheListLetsTheOwnerRebuildItFirst)
{
    showWindow();
    window_.setCameraEntries(cameraEntryNames(1));
    int rowsWhenAsked = -1;
    QObject::connect(&window_, &COrviGUIDlg::cameraListOpening, &window_, [&] {
        rowsWhenAsked = combo().count();
        window_.setCameraEntries(cameraEntryNames(3));
        window_.showCameraSelection(std::string("Camera #2"));
    });
    combo().showPopup();
    EXPECT_EQ(rowsWhenAsked, 1);
    EXPECT_EQ(combo().view()->model()->rowCount(), 3);
    EXPECT_EQ(window_.cameraSelection(), 1);
    combo().hidePopup();
}

// From row 0, one Down key moves to row 1. That emits cameraChosen once, carrying the row as an
// int.
TEST_F(MainWindowTest, UserChoosingAnEntrySignalsItsRow)
{
    showWindow();
    window_.setCameraEntries(cameraEntryNames(3));
    window_.showCameraSelection(std::string("Camera #1"));
    QSignalSpy chosen(&window_, &COrviGUIDlg::cameraChosen);
    combo().setFocus();
    QTest::keyClick(&combo(), Qt::Key_Down);
    ASSERT_EQ(chosen.count(), 1);
    EXPECT_EQ(chosen.at(0).at(0).toInt(), 1);
}

// The events are sent straight to the window, with local positions mapped from the global ones. A
// press at (300,250), where there is no control, then a move of (40,25) with the left button held,
// moves the window by exactly (40,25). A later move with no button held leaves it there.
TEST_F(MainWindowTest, DraggingTheBackgroundMovesTheWindow)
{
    showWindow();
    const QPoint start = window_.pos();
    const QPoint grab(300, 250); // background, no control there
    auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(
            type, QPointF(window_.mapFromGlobal(global)), QPointF(global), button, buttons, Qt::NoModifier);
        QApplication::sendEvent(&window_, &event);
    };
    const QPoint globalGrab = window_.mapToGlobal(grab);
    send(QEvent::MouseButtonPress, globalGrab, Qt::LeftButton, Qt::LeftButton);
    send(QEvent::MouseMove, globalGrab + QPoint(40, 25), Qt::NoButton, Qt::LeftButton);
    send(QEvent::MouseButtonRelease, globalGrab + QPoint(40, 25), Qt::LeftButton, Qt::NoButton);
    EXPECT_EQ(window_.pos(), start + QPoint(40, 25));
    // Moving without the button no longer drags.
    send(QEvent::MouseMove, globalGrab + QPoint(90, 90), Qt::NoButton, Qt::NoButton);
    EXPECT_EQ(window_.pos(), start + QPoint(40, 25));
}

} // namespace
} // namespace app::gui
