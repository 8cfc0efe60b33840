// The main window's live preview: what it shows, and that a window resting
// in the tray never asks for pictures.

#include "app/gui/CameraPreview.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"

#include <QApplication>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdint>

namespace app::gui {
namespace {

constexpr int kWaitMs = 10000;
const QRect kPreviewRect(layout::kPreview.x, layout::kPreview.y, layout::kPreview.width, layout::kPreview.height);

struct Bgr {
    std::uint8_t b, g, r;
    QRgb rgb() const { return qRgb(r, g, b); }
};

// A 320x240 picture as the capture keeps it (BGR bytes): `left` in the left
// half, `right` in the right half.
QImage capturedPicture(Bgr left, Bgr right)
{
    QImage image(320, 240, QImage::Format_BGR888);
    for (int y = 0; y < image.height(); ++y) {
        std::uint8_t* row = image.scanLine(y);
        for (int x = 0; x < image.width(); ++x) {
            const Bgr& c = x < image.width() / 2 ? left : right;
            row[3 * x] = c.b;
            row[3 * x + 1] = c.g;
            row[3 * x + 2] = c.r;
        }
    }
    return image;
}

// Whether every pixel of `area` in `image` has colour `rgb`.
bool allOf(const QImage& image, const QRect& area, QRgb rgb)
{
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            if ((image.pixel(x, y) & 0xFFFFFF) != (rgb & 0xFFFFFF))
                return false;
    return true;
}

class CameraPreviewTest : public ::testing::Test {
protected:
    CameraPreview& preview() { return *window_.findChild<CameraPreview*>("cameraPreview"); }
    // The window as it shows on screen, at the preview's place.
    QImage shownPreview() { return window_.grab(kPreviewRect).toImage(); }

    void showWindow()
    {
        window_.showFromTray();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&window_));
    }

    COrviGUIDlg window_;
};

TEST_F(CameraPreviewTest, ShowsTheSourcesPictureScaledToItsPlace)
{
    // Bytes chosen so that a swapped red and blue shows.
    const Bgr left { 0x20, 0x80, 0xF0 };
    const Bgr right { 0xE0, 0x10, 0x30 };
    const QImage picture = capturedPicture(left, right);
    window_.setFrameSource([&] { return picture; });
    showWindow();

    ASSERT_TRUE(QTest::qWaitFor([&] { return !preview().picture().isNull(); }, kWaitMs));
    EXPECT_EQ(preview().picture().size(), QSize(160, 120));
    const QImage shown = shownPreview();
    ASSERT_EQ(shown.size(), QSize(160, 120));
    // Scaling blends the two halves only at the seam.
    EXPECT_TRUE(allOf(shown, QRect(0, 0, 76, 120), left.rgb())) << std::hex << shown.pixel(10, 10);
    EXPECT_TRUE(allOf(shown, QRect(84, 0, 76, 120), right.rgb())) << std::hex << shown.pixel(150, 10);
}

TEST_F(CameraPreviewTest, TheSkinsWebcamShowsUntilTheFirstPicture)
{
    const QImage skinPart
        = skinImage(SkinBitmap::MainBackground).copy(kPreviewRect).convertToFormat(QImage::Format_RGB32);
    QImage picture; // none yet
    window_.setFrameSource([&] { return picture; });
    showWindow();
    QTest::qWait(2 * CameraPreview::kRefreshMs);
    EXPECT_TRUE(preview().picture().isNull());
    EXPECT_EQ(shownPreview().convertToFormat(QImage::Format_RGB32), skinPart);

    const Bgr green { 0x00, 0xC0, 0x00 };
    picture = capturedPicture(green, green);
    ASSERT_TRUE(QTest::qWaitFor([&] { return allOf(shownPreview(), QRect(0, 0, 160, 120), green.rgb()); }, kWaitMs));

    // A source that has nothing again (the frame store was emptied) brings the
    // artwork back rather than a stale picture.
    picture = QImage();
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return shownPreview().convertToFormat(QImage::Format_RGB32) == skinPart; }, kWaitMs));
}

TEST_F(CameraPreviewTest, AsksItsSourceOnlyWhileTheWindowIsShown)
{
    int calls = 0;
    const QImage picture = capturedPicture({ 1, 2, 3 }, { 4, 5, 6 });
    window_.setFrameSource([&] {
        ++calls;
        return picture;
    });
    const int severalTicks = 4 * CameraPreview::kRefreshMs;

    // Hidden from the start, as the program starts in the tray.
    QTest::qWait(severalTicks);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(preview().refreshing());

    struct Away {
        const char* how;
        void (*leave)(COrviGUIDlg&);
    };
    const Away aways[] = {
        { "hidden to the tray", [](COrviGUIDlg& w) { w.hide(); } },
        // Without a notification area the window is minimised instead.
        { "minimised", [](COrviGUIDlg& w) { w.hideToTray(); } },
    };
    for (const Away& away : aways) {
        SCOPED_TRACE(away.how);
        showWindow();
        const int before = calls;
        EXPECT_TRUE(QTest::qWaitFor([&] { return calls >= before + 3; }, kWaitMs)) << "the preview does not refresh";

        away.leave(window_);
        QApplication::processEvents();
        const int whenAway = calls;
        QTest::qWait(severalTicks);
        EXPECT_EQ(calls, whenAway);
        if (!window_.isVisible()) {
            EXPECT_FALSE(preview().refreshing()) << "a timer ticks for a hidden window";
        }
    }

    showWindow();
    const int back = calls;
    EXPECT_TRUE(QTest::qWaitFor([&] { return calls > back; }, kWaitMs)) << "no pictures after showing again";
}

} // namespace
} // namespace app::gui
