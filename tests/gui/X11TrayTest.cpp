// The windows on a real X server: a private Xvfb display with trayer as the
// notification area. Checks what only a real display shows: the icon docked
// in the tray (and docked again after the tray restarts), the window's shape
// as the X server draws it, and the menu driving the window.

#include "app/gui/ImageButton.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/Skin.h"
#include "app/gui/SystemTray.h"

#include "platform/Process.h"
#include "platform/UniqueFd.h"

#include "tests/gui/ModalAnswer.h"
#include "tests/support/WaitUntil.h"

#include <QApplication>
#include <QGuiApplication>
#include <QMenu>
#include <QMessageBox>
#include <QScreen>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTest>

#include <xcb/xcb.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace app::gui {
namespace {

using sentrel::testing::click;
using sentrel::testing::whenMessageBoxOpens;

// The longest wait, in milliseconds, for the X server, the tray or a window.
constexpr int kWaitMs = 15000;

// An Xvfb server on the first free display number, which it reports itself.
class XvfbServer {
public:
    // Empty display() when the server could not start.
    XvfbServer()
    {
        // Both pipe ends close on exec. In the child, dup2 gives descriptor 3 without that flag,
        // so only descriptor 3 reaches Xvfb.
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return;
        platform::UniqueFd readEnd(fds[0]);
        platform::UniqueFd writeEnd(fds[1]);
        pid_ = ::fork();
        if (pid_ == 0) {
            // The child: the display number goes to descriptor 3.
            if (::dup2(writeEnd.get(), 3) < 0)
                ::_exit(127);
            // Xvfb's output is silenced; the display number arrives through descriptor 3 alone.
            const int devNull = ::open("/dev/null", O_WRONLY);
            if (devNull >= 0) {
                ::dup2(devNull, 1);
                ::dup2(devNull, 2);
            }
            ::execlp("Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The parent closes its write end so that a read sees end of file if the child exits
        // without writing.
        writeEnd.reset();
        if (pid_ < 0)
            return;
        std::string number;
        pollfd p { readEnd.get(), POLLIN, 0 };
        char c = 0;
        // Reads one byte at a time until the newline that ends the number. Each read waits up to
        // kWaitMs, and a timeout, end of file or error stops the loop.
        while (::poll(&p, 1, kWaitMs) == 1 && ::read(readEnd.get(), &c, 1) == 1 && c != '\n')
            number += c;
        // For example, "1" becomes ":1". An empty number leaves display() empty, which marks
        // failure.
        if (!number.empty())
            display_ = ":" + number;
    }
    ~XvfbServer()
    {
        // Stops the server and reaps it so no zombie is left behind.
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    const std::string& display() const { return display_; }

private:
    pid_t pid_ = -1;
    std::string display_;
};

// Waits with Qt's events delivered meanwhile: the tray and the windows live
// on this thread.
bool waitWithEvents(const std::function<bool()>& condition, int timeoutMs = kWaitMs)
{
    // Each round lets Qt deliver events for up to 20 ms and then waits 20 ms before testing the
    // condition again.
    return sentrel::testing::waitUntil(condition, std::chrono::milliseconds(timeoutMs), [] {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QTest::qWait(20);
    });
}

// One Xvfb display with a trayer for the whole test program. SetUp starts Xvfb, points DISPLAY and
// Qt's xcb platform at it, starts trayer, creates the QApplication and waits for the tray.
// TearDown undoes this in reverse order.
class X11Display : public ::testing::Environment {
public:
    void SetUp() override
    {
        xvfb_ = std::make_unique<XvfbServer>();
        ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start (package xvfb)";
        ::setenv("DISPLAY", xvfb_->display().c_str(), 1);
        ::setenv("QT_QPA_PLATFORM", "xcb", 1);
        // The XEmbed tray protocol, not a desktop's D-Bus notifier host.
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
        ::unsetenv("WAYLAND_DISPLAY");
        startTrayer();
        application_ = std::make_unique<QApplication>(argc_, argv_);
        ASSERT_TRUE(waitWithEvents([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
            << "no notification area appeared";
    }
    void TearDown() override
    {
        application_.reset();
        stopTrayer();
        xvfb_.reset();
    }

    // Tests call these to take the notification area away and bring it back.
    void startTrayer()
    {
        trayer_ = platform::Process::start(
            "/usr/bin/trayer", { "--edge", "bottom", "--align", "right", "--widthtype", "request", "--height", "24" });
        ASSERT_TRUE(trayer_.has_value()) << "trayer did not start (package trayer)";
    }
    void stopTrayer()
    {
        if (trayer_) {
            trayer_->kill();
            trayer_->waitFor(kWaitMs);
            trayer_.reset();
        }
    }

private:
    int argc_ = 1;
    char name_[13] = "gui_x11_test";
    char* argv_[2] = { name_, nullptr };
    std::unique_ptr<XvfbServer> xvfb_;
    std::optional<platform::Process> trayer_;
    std::unique_ptr<QApplication> application_;
};

// Registered with gtest, which then owns it; tests reach it to stop and restart trayer.
X11Display* const gDisplay = [] {
    auto* display = new X11Display;
    ::testing::AddGlobalTestEnvironment(display);
    return display;
}();

xcb_connection_t* connection()
{
    auto* x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    // Null when Qt is not running on xcb.
    return x11 != nullptr ? x11->connection() : nullptr;
}

// The window of the notification area's owner (0 when there is none).
xcb_window_t trayOwner(xcb_connection_t* c)
{
    const char name[] = "_NET_SYSTEM_TRAY_S0";
    // sizeof name - 1 leaves out the terminating null; the owner of this selection is screen 0's
    // tray.
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof name - 1, name), nullptr);
    if (atom == nullptr)
        return 0;
    auto* owner = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr);
    // xcb replies are malloc'd, so they are freed with free.
    free(atom);
    const xcb_window_t window = owner != nullptr ? owner->owner : 0;
    free(owner);
    return window;
}

std::vector<xcb_window_t> children(xcb_connection_t* c, xcb_window_t window)
{
    std::vector<xcb_window_t> result;
    auto* tree = xcb_query_tree_reply(c, xcb_query_tree(c, window), nullptr);
    if (tree == nullptr)
        return result;
    const xcb_window_t* list = xcb_query_tree_children(tree);
    // Only direct children; holdsWindowOf walks deeper.
    result.assign(list, list + xcb_query_tree_children_length(tree));
    free(tree);
    return result;
}

bool holdsWindowOf(xcb_connection_t* c, xcb_window_t window, uint32_t clientBase, uint32_t mask)
{
    for (const xcb_window_t child : children(c, window)) {
        // An X resource id is the client's base with the low masked bits set. A descendant whose
        // id has the same unmasked bits as clientBase was made by that client.
        if ((child & ~mask) == clientBase || holdsWindowOf(c, child, clientBase, mask))
            return true;
    }
    return false;
}

// Whether a window of this program (the icon) sits inside a window of the
// notification area's owner, as the X server sees it.
bool iconDockedInTray()
{
    xcb_connection_t* c = connection();
    if (c == nullptr)
        return false;
    // Flushing sends this program's queued requests, so the server's tree reflects them.
    xcb_flush(c);
    const xcb_window_t owner = trayOwner(c);
    if (owner == 0)
        return false;
    const xcb_setup_t* setup = xcb_get_setup(c);
    const uint32_t mask = setup->resource_id_mask;
    const xcb_window_t root = xcb_setup_roots_iterator(setup).data->root;
    for (const xcb_window_t top : children(c, root)) {
        // First the top-level windows created by the tray owner's client are found, then the
        // search looks among their descendants for a window of this program's connection.
        if ((top & ~mask) == (owner & ~mask) && holdsWindowOf(c, top, setup->resource_id_base, mask))
            return true;
    }
    return false;
}

TEST(X11Tray, IconDocksAndComesBackWhenTheTrayRestarts)
{
    CSystemTray tray;
    EXPECT_TRUE(tray.create("Sentrel RevUvorad", applicationIcon()));
    EXPECT_EQ(tray.tooltip(), "Sentrel RevUvorad");
    ASSERT_TRUE(waitWithEvents(iconDockedInTray)) << "the icon never docked";

    gDisplay->stopTrayer();
    ASSERT_TRUE(waitWithEvents([] { return !iconDockedInTray(); }));
    // Once trayer is gone, the tray reports no notification area.
    EXPECT_TRUE(waitWithEvents([] { return !CSystemTray::notificationAreaAvailable(); }));

    gDisplay->startTrayer();
    // The icon must redock on its own when trayer returns.
    EXPECT_TRUE(waitWithEvents(iconDockedInTray)) << "the icon did not come back after the tray restarted";
    EXPECT_TRUE(CSystemTray::notificationAreaAvailable());

    tray.removeIcon();
    // Removing the icon must also take it out of the tray.
    EXPECT_TRUE(waitWithEvents([] { return !iconDockedInTray(); }));
}

class X11Window : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(tray_.create("Sentrel RevUvorad", applicationIcon()));
        // The window is given the tray before any test shows or hides it, and the icon must dock
        // first.
        window_.attachTray(&tray_);
        ASSERT_TRUE(waitWithEvents(iconDockedInTray));
    }
    void showThroughTheMenu()
    {
        tray_.showAction().trigger();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    // Declared before window_, so window_ is destroyed first.
    CSystemTray tray_;
    COrviGUIDlg window_;
};

TEST_F(X11Window, ShowDisplaysTheShapedWindowAndHideTakesItAway)
{
    ASSERT_FALSE(window_.isVisible());
    showThroughTheMenu();
    EXPECT_FALSE(window_.mask().isEmpty());
    EXPECT_FALSE(window_.mask().contains(QPoint(0, 0)));

    // What the X server shows: the desktop at the cut corner, the skin inside.
    const QImage skin = skinImage(SkinBitmap::MainBackground);
    // The window's top-left corner in screen coordinates; grabWindow(0) grabs the whole root
    // window.
    const QPoint origin = window_.geometry().topLeft();
    QImage screen;
    ASSERT_TRUE(waitWithEvents([&] {
        screen = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
        // Grabs until the skin pixel at (320,200) appears on screen, since the X server may draw
        // later than the window is exposed.
        return screen.pixel(origin + QPoint(320, 200)) == skin.pixel(320, 200);
    })) << "the skin never appeared on screen";
    // The desktop is sampled 10 pixels above and left of the window, outside it.
    const QRgb desktop = screen.pixel(origin - QPoint(10, 10));
    // The corner checks below mean something only if the skin's corner colour differs from the
    // desktop.
    EXPECT_NE(skin.pixel(0, 0), desktop);
    EXPECT_EQ(screen.pixel(origin), desktop) << "the window's corner is not cut out";
    // The bottom-right corner at (638,268) must show the desktop too.
    EXPECT_EQ(screen.pixel(origin + QPoint(638, 268)), desktop);

    tray_.hideAction().trigger();
    EXPECT_TRUE(waitWithEvents([&] { return !window_.isVisible(); }));
    EXPECT_TRUE(iconDockedInTray());

    // A double-click on the icon runs the default item, "Show".
    EXPECT_EQ(tray_.menu().defaultAction(), &tray_.showAction());
    // activated is emitted directly rather than with a real double-click.
    Q_EMIT tray_.icon().activated(QSystemTrayIcon::DoubleClick);
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window_));
}

TEST_F(X11Window, CloseButtonAsksAndCancelKeepsEverythingRunning)
{
    showThroughTheMenu();
    QSignalSpy shutdown(&window_, &COrviGUIDlg::shutdownRequested);
    // The handler answers the message box with Cancel when it opens during the click.
    whenMessageBoxOpens([](QMessageBox& box) {
        EXPECT_EQ(box.windowTitle(), "Exit");
        EXPECT_EQ(box.text(),
            "WARNING: If you close this window, you shut down the monitoring of your camera. It will start up again "
            "when your PC powers up. Please click OK if you want to close the camera application.");
        click(box, QMessageBox::Cancel);
    });
    auto* close = window_.findChild<ImageButton*>("closeButton");
    ASSERT_NE(close, nullptr);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(shutdown.count(), 0);
    EXPECT_TRUE(window_.isVisible());
    EXPECT_TRUE(iconDockedInTray());

    // The title-bar close (Alt+F4) hides to the tray, it never ends anything.
    EXPECT_FALSE(window_.close());
    EXPECT_TRUE(waitWithEvents([&] { return !window_.isVisible(); }));
    EXPECT_EQ(shutdown.count(), 0);
}

TEST_F(X11Window, WithoutANotificationAreaHidingMinimisesInstead)
{
    showThroughTheMenu();
    gDisplay->stopTrayer();
    ASSERT_TRUE(waitWithEvents([] { return !CSystemTray::notificationAreaAvailable(); }));
    tray_.hideAction().trigger();
    EXPECT_TRUE(window_.isVisible());
    EXPECT_TRUE(window_.windowState() & Qt::WindowMinimized);
    // Trayer is restarted so that later tests find a notification area.
    gDisplay->startTrayer();
}

} // namespace
} // namespace app::gui
