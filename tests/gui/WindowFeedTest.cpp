// What the running program feeds the main window and the tray icon: the
// frame store's picture in the preview, the status board's line under it
// and in the tray tooltip, posted from whichever thread changed it.

#include "app/gui/WindowFeed.h"
#include "app/CoreView.h"
#include "app/gui/CameraPreview.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SkinLayout.h"
#include "app/gui/SystemTray.h"
#include "capture/FrameStore.h"
#include "capture/IplImageOwner.h"
#include "platform/Mutex.h"

#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>

namespace app {
namespace {

// The longest wait, in milliseconds, for a change posted to the UI thread to appear.
constexpr int kWaitMs = 10000;

// Puts a 320x240 BGR picture into the frame store's current image for one
// test, as the capture thread would, and empties the store again after.
class CurrentPicture {
public:
    explicit CurrentPicture(platform::Mutex& lock)
        : lock_(lock)
    {
    }
    // Under the frame lock, the destructor takes the store's image, leaves the store holding null,
    // and hands the image to an OwnedImage that lives to the end of the block.
    ~CurrentPicture()
    {
        std::lock_guard hold(lock_);
        capture::OwnedImage gone(std::exchange(FrameStore::instance()->currentImage, nullptr));
    }
    CurrentPicture(const CurrentPicture&) = delete;
    CurrentPicture& operator=(const CurrentPicture&) = delete;

    // Writes every pixel with paint(x, y, bgr) under the frame lock.
    void paint(const std::function<void(int, int, std::uint8_t*)>& pixel)
    {
        std::lock_guard hold(lock_);
        IplImage*& current = FrameStore::instance()->currentImage;
        // The 320x240 8-bit 3-channel image is created only on the first paint; later paints
        // rewrite the same image.
        if (current == nullptr)
            current = capture::createImage(320, 240, IPL_DEPTH_8U, 3).release();
        for (int y = 0; y < current->height; ++y) {
            // Each row starts at a multiple of widthStep, since IplImage rows can be padded beyond
            // width * 3 bytes.
            auto* row = reinterpret_cast<std::uint8_t*>(current->imageData + y * current->widthStep);
            for (int x = 0; x < current->width; ++x)
                pixel(x, y, row + 3 * x);
        }
    }

private:
    // A reference to the lock, which must outlive this object.
    platform::Mutex& lock_;
};

class WindowFeedTest : public ::testing::Test {
protected:
    QLabel& statusLabel() { return *window_.findChild<QLabel*>("statusLine"); }
    // Both places must match: the window's status line, and the tray tooltip, which is the program
    // name, a newline, and the same line.
    bool shows(const std::string& line)
    {
        return window_.statusLine() == QString::fromStdString(line)
            && tray_.tooltip() == QString::fromStdString("Sentrel RevUvorad\n" + line);
    }

    // Declared before view_ because members are built in declaration order and view_ is built from
    // the lock and the board.
    platform::Mutex frameLock_;
    StatusBoard board_;
    CoreView view_ { board_, frameLock_ };
    gui::COrviGUIDlg window_;
    gui::CSystemTray tray_;
};

// A status with an account, monitoring on, a live camera and two tunnels connected.
ProgramStatus running()
{
    ProgramStatus s;
    s.account = "alice";
    s.monitoring = true;
    s.camera = CameraState::Live;
    s.tunnelsConnected = 2;
    return s;
}

TEST_F(WindowFeedTest, ShowsTheStatusOfTheMomentAtOnce)
{
    // The board changes before the feed exists, and the feed must show it without waiting for a
    // posted update.
    board_.update([](ProgramStatus& s) { s = running(); });
    const gui::WindowFeed feed(window_, tray_, view_);
    EXPECT_TRUE(shows(statusLine(running()))) << window_.statusLine().toStdString();
}

TEST_F(WindowFeedTest, StatusLineAndTrayTooltipFollowChangesMadeOnOtherThreads)
{
    const gui::WindowFeed feed(window_, tray_, view_);
    // The line for a default status, before any change.
    ASSERT_TRUE(shows("Not signed in | Not monitoring")) << tray_.tooltip().toStdString();

    struct Case {
        const char* what;
        std::function<void(ProgramStatus&)> change;
    };
    const Case cases[] = {
        { "signed in", [](ProgramStatus& s) { s.account = "alice"; } },
        { "monitoring", [](ProgramStatus& s) { s = running(); } },
        { "camera gone", [](ProgramStatus& s) { s.camera = CameraState::Gone; } },
        { "a tunnel down", [](ProgramStatus& s) { s.tunnelsConnected = 1; } },
        { "an upload failed",
            [](ProgramStatus& s) {
                s.lastUpload = UploadReport { std::time(nullptr), false, "HTTP 500" };
            } },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = window_.statusLine().toStdString();
        // Each change is made on another thread and joined before any check.
        std::thread worker([&] { board_.update(c.change); });
        worker.join();
        const std::string expected = statusLine(board_.snapshot());
        // Each case must change the line, or the waits below would prove nothing.
        ASSERT_NE(expected, before);
        // Widgets belong to the UI thread: the change waits for its event loop.
        EXPECT_EQ(window_.statusLine().toStdString(), before) << "shown from the updating thread";
        // qWaitFor keeps processing events until the posted update arrives or kWaitMs passes.
        EXPECT_TRUE(QTest::qWaitFor([&] { return shows(expected); }, kWaitMs))
            << window_.statusLine().toStdString() << " / " << tray_.tooltip().toStdString();
        // The label's tooltip repeats the line.
        EXPECT_EQ(statusLabel().toolTip().toStdString(), expected);
    }
}

TEST_F(WindowFeedTest, ManyChangesFromSeveralThreadsEndWithTheNewest)
{
    const gui::WindowFeed feed(window_, tray_, view_);
    std::atomic<int> done { 0 };
    std::thread workers[3];
    for (int t = 0; t < 3; ++t) {
        workers[t] = std::thread([&, t] {
            for (int i = 1; i <= 50; ++i)
                board_.update([&](ProgramStatus& s) { s.account = "user" + std::to_string(t * 100 + i); });
            ++done;
        });
    }
    // The UI thread keeps working meanwhile, as in the program.
    EXPECT_TRUE(QTest::qWaitFor([&] { return done == 3; }, kWaitMs));
    for (auto& w : workers)
        w.join();
    // The newest status is whichever update landed last, read only after every worker has joined.
    const std::string newest = statusLine(board_.snapshot());
    EXPECT_TRUE(QTest::qWaitFor([&] { return shows(newest); }, kWaitMs)) << window_.statusLine().toStdString();
}

TEST_F(WindowFeedTest, OnceTheFeedIsGoneTheWindowHearsNothingMore)
{
    {
        const gui::WindowFeed feed(window_, tray_, view_);
        // The update is posted while the feed lives, and the feed is destroyed before any event
        // loop runs it.
        board_.update([](ProgramStatus& s) { s.account = "posted but never shown"; });
    }
    board_.update([](ProgramStatus& s) { s.account = "after the feed"; });
    // Lets any queued events run, so a stray update would show by now.
    QTest::qWait(100);
    EXPECT_TRUE(shows("Not signed in | Not monitoring")) << window_.statusLine().toStdString();

    // Nor does the preview read the store through a lock that may be gone.
    CurrentPicture picture(frameLock_);
    picture.paint([](int, int, std::uint8_t* bgr) { std::memset(bgr, 0xFF, 3); });
    window_.showFromTray();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // Two refresh periods give the preview its chance to read the picture.
    QTest::qWait(2 * gui::CameraPreview::kRefreshMs);
    EXPECT_TRUE(window_.findChild<gui::CameraPreview*>("cameraPreview")->picture().isNull());
}

TEST(CopyCurrentPicture, CopiesTheStoresBytesOrNothingBeforeTheFirstFrame)
{
    platform::Mutex lock;
    StatusBoard board;
    CoreView view(board, lock);
    // Before the store has an image, the copy is null.
    EXPECT_TRUE(gui::copyCurrentPicture(view).isNull());

    CurrentPicture picture(lock);
    // Blue is x, green is y and red is x^y, each cut to a byte.
    picture.paint([](int x, int y, std::uint8_t* bgr) {
        bgr[0] = std::uint8_t(x);
        bgr[1] = std::uint8_t(y);
        bgr[2] = std::uint8_t(x ^ y);
    });
    const QImage copy = gui::copyCurrentPicture(view);
    ASSERT_EQ(copy.size(), QSize(320, 240));
    int wrong = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x)
            wrong += copy.pixel(x, y) != qRgb((x ^ y) & 0xFF, y & 0xFF, x & 0xFF);
    EXPECT_EQ(wrong, 0);
}

TEST(CopyCurrentPicture, WaitsForTheFrameLock)
{
    platform::Mutex lock;
    StatusBoard board;
    CoreView view(board, lock);
    CurrentPicture picture(lock);
    picture.paint([](int, int, std::uint8_t* bgr) { std::memset(bgr, 0x40, 3); });

    std::atomic<bool> copied { false };
    std::thread reader;
    {
        // The lock stands in for the capture thread's hold. The reader starts while it is held,
        // and after 300 ms it must still be waiting.
        std::lock_guard capturing(lock);
        reader = std::thread([&] { copied = !gui::copyCurrentPicture(view).isNull(); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_FALSE(copied) << "copied while the capture thread held the lock";
    }
    // Once the lock is released the reader finishes, and its copy must not be null.
    reader.join();
    EXPECT_TRUE(copied);
}

TEST_F(WindowFeedTest, PreviewShowsTheStoresPictureWhileTheCaptureWritesIt)
{
    CurrentPicture picture(frameLock_);
    const gui::WindowFeed feed(window_, tray_, view_);
    // A capture thread of its own, rewriting the picture ten times a second.
    std::atomic<bool> capturing { true };
    // The thread repaints the same colour every 100 ms, taking the frame lock each time the
    // preview might read.
    std::thread capture([&] {
        while (capturing) {
            picture.paint([](int, int, std::uint8_t* bgr) {
                bgr[0] = 0x30; // blue
                bgr[1] = 0x90; // green
                bgr[2] = 0xE0; // red
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });

    window_.showFromTray();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    // The preview's place in the window, taken from the layout constants.
    const QRect place(
        gui::layout::kPreview.x, gui::layout::kPreview.y, gui::layout::kPreview.width, gui::layout::kPreview.height);
    QImage shown;
    EXPECT_TRUE(QTest::qWaitFor(
        [&] {
            shown = window_.grab(place).toImage();
            // Two points near opposite corners of the 160x120 preview must both show the painted
            // colour, 0xE0 red, 0x90 green, 0x30 blue.
            return shown.pixel(5, 5) == qRgb(0xE0, 0x90, 0x30) && shown.pixel(154, 114) == qRgb(0xE0, 0x90, 0x30);
        },
        kWaitMs))
        << std::hex << shown.pixel(5, 5);
    // Several refreshes with the capture running.
    QTest::qWait(3 * gui::CameraPreview::kRefreshMs);
    // The capture thread stops and joins before picture, declared first and destroyed last,
    // empties the store.
    capturing = false;
    capture.join();
}

} // namespace
} // namespace app
