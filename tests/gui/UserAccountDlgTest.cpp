/*
 * Tests the sign-in dialog as a user drives it. It checks the frame flags, the fixed 639x269 size,
 * the cut corner of the mask and the control geometry. It checks how sign-in, Return, Close,
 * Escape and Register end or keep the dialog and what each one signals, and which buttons change
 * picture under the pointer. The fixture owns one dialog, which several tests open more than once.
 * run() queues the test's actions onto the dialog's own event loop, so they run while exec() is
 * blocking, and it returns exec()'s end code.
 */
#include "app/gui/UserAccountDlg.h"
#include "app/gui/ImageButton.h"
#include "app/gui/Skin.h"

#include <QLineEdit>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <gtest/gtest.h>

namespace app::gui {
namespace {

class UserAccountDlgTest : public ::testing::Test {
protected:
    // Finds a button by object name and records a failure naming it when the button is absent.
    ImageButton& button(const char* name)
    {
        auto* found = dialog_.findChild<ImageButton*>(name);
        EXPECT_NE(found, nullptr) << name;
        return *found;
    }
    QLineEdit& edit(const char* name) { return *dialog_.findChild<QLineEdit*>(name); }

    // Runs the dialog modally; action runs once it is up.
    int run(std::function<void()> action)
    {
        // A zero-delay timer fires only once exec() is running its loop. With the dialog as
        // context, the timer is dropped if the dialog goes away first.
        QTimer::singleShot(0, &dialog_, [this, action = std::move(action)] {
            if (!QTest::qWaitForWindowExposed(&dialog_)) {
                ADD_FAILURE() << "the dialog never showed";
                // Rejecting ends exec(), so a dialog that never appears fails the test instead of
                // hanging it.
                dialog_.reject();
                return;
            }
            action();
            // whatever the action did, never leave the test in the loop
            QTimer::singleShot(5000, &dialog_, [this] {
                if (dialog_.isVisible()) {
                    ADD_FAILURE() << "the dialog did not end";
                    // -1 is a result that neither accept nor reject gives, so the caller's check
                    // on the result also fails.
                    dialog_.done(-1);
                }
            });
        });
        return dialog_.exec();
    }

    UserAccountDlg dialog_;
};

TEST_F(UserAccountDlgTest, IsABorderlessTopmostShapedDialogWithItsControlsInPlace)
{
    EXPECT_TRUE(dialog_.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(dialog_.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(dialog_.isModal());
    // Equal minimum and maximum sizes fix the dialog at 639x269.
    EXPECT_EQ(dialog_.minimumSize(), QSize(639, 269));
    EXPECT_EQ(dialog_.maximumSize(), QSize(639, 269));
    // The corner is cut from the mask while the middle stays in it.
    EXPECT_FALSE(dialog_.mask().contains(QPoint(0, 0)));
    EXPECT_TRUE(dialog_.mask().contains(QPoint(320, 130)));

    EXPECT_EQ(edit("userNameEdit").geometry(), QRect(400, 133, 200, 23));
    EXPECT_EQ(edit("passwordEdit").geometry(), QRect(400, 163, 200, 23));
    EXPECT_EQ(edit("userNameEdit").echoMode(), QLineEdit::Normal);
    EXPECT_EQ(edit("passwordEdit").echoMode(), QLineEdit::Password);
    struct Place {
        const char* name;
        QRect rect;
    };
    const Place places[] = {
        { "signInButton", QRect(400, 200, 134, 36) },
        { "registerButton", QRect(105, 200, 134, 36) },
        { "closeButton", QRect(607, 13, 20, 20) },
    };
    for (const Place& place : places) {
        EXPECT_EQ(button(place.name).geometry(), place.rect) << place.name;
        // Every button must show the pointing-hand cursor.
        EXPECT_EQ(button(place.name).cursor().shape(), Qt::PointingHandCursor) << place.name;
    }
}

TEST_F(UserAccountDlgTest, SignInEndsWithOneAndHandsOverTheTypedValues)
{
    dialog_.setUserName("stored@example.com");
    dialog_.setPassword("old");
    QSignalSpy signIn(&dialog_, &UserAccountDlg::signInRequested);
    const int result = run([this] {
        EXPECT_EQ(edit("userNameEdit").text(), "stored@example.com");
        // The edit is cleared first so the typed text replaces the preset password instead of
        // adding to it.
        edit("passwordEdit").clear();
        QTest::keyClicks(&edit("passwordEdit"), "s3cret pass");
        QTest::mouseClick(&button("signInButton"), Qt::LeftButton);
    });
    // 1 is QDialog::Accepted.
    EXPECT_EQ(result, 1);
    ASSERT_EQ(signIn.count(), 1);
    // The signal carries the user name first and the password second.
    EXPECT_EQ(signIn.at(0).at(0).toString(), "stored@example.com");
    EXPECT_EQ(signIn.at(0).at(1).toString(), "s3cret pass");
    EXPECT_EQ(dialog_.password(), "s3cret pass");
}

TEST_F(UserAccountDlgTest, ReturnInAnEditSignsIn)
{
    for (const char* name : { "userNameEdit", "passwordEdit" }) {
        SCOPED_TRACE(name);
        // The spy is made anew for each edit, so each count covers one run of the dialog.
        QSignalSpy signIn(&dialog_, &UserAccountDlg::signInRequested);
        EXPECT_EQ(run([&] {
            edit(name).setFocus();
            QTest::keyClick(&edit(name), Qt::Key_Return);
        }),
            1);
        EXPECT_EQ(signIn.count(), 1);
    }
}

TEST_F(UserAccountDlgTest, CloseAndEscapeEndWithoutSigningIn)
{
    QSignalSpy signIn(&dialog_, &UserAccountDlg::signInRequested);
    EXPECT_EQ(run([this] { QTest::mouseClick(&button("closeButton"), Qt::LeftButton); }), 0);
    // Both ways out give 0, QDialog::Rejected, and neither emits signInRequested.
    EXPECT_EQ(run([this] { QTest::keyClick(&edit("userNameEdit"), Qt::Key_Escape); }), 0);
    EXPECT_EQ(signIn.count(), 0);
}

TEST_F(UserAccountDlgTest, RegisterKeepsTheDialogOpen)
{
    QSignalSpy registerPage(&dialog_, &UserAccountDlg::registerRequested);
    bool stillOpen = false;
    EXPECT_EQ(run([&] {
        QTest::mouseClick(&button("registerButton"), Qt::LeftButton);
        // Visibility is read straight after the click, before the close button ends the run.
        stillOpen = dialog_.isVisible();
        QTest::mouseClick(&button("closeButton"), Qt::LeftButton);
    }),
        0);
    EXPECT_TRUE(stillOpen);
    EXPECT_EQ(registerPage.count(), 1);
}

TEST_F(UserAccountDlgTest, SignInAndRegisterLightUpUnderThePointerTheCloseButtonDoesNot)
{
    struct Hover {
        const char* name;
        SkinBitmap normal;
        SkinBitmap hover;
    };
    const Hover hovers[] = {
        { "signInButton", SkinBitmap::SignIn, SkinBitmap::SignInHover },
        { "registerButton", SkinBitmap::Register, SkinBitmap::RegisterHover },
        { "closeButton", SkinBitmap::Close, SkinBitmap::Close },
    };
    for (const Hover& h : hovers) {
        SCOPED_TRACE(h.name);
        ImageButton& b = button(h.name);
        // An enter event at the button's local point (1,1), with its matching global position,
        // stands in for the pointer arriving.
        QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), b.mapToGlobal(QPointF(1, 1)));
        QApplication::sendEvent(&b, &enter);
        EXPECT_EQ(b.currentPixmap().toImage(), skinImage(h.hover));
        QEvent leave(QEvent::Leave);
        QApplication::sendEvent(&b, &leave);
        // After the leave event the button must return to its normal picture.
        EXPECT_EQ(b.currentPixmap().toImage(), skinImage(h.normal));
    }
}

} // namespace
} // namespace app::gui
