/*
 * Tests the skin and the two skinned windows. windowShape turns a picture into a window region,
 * and the tests keep every pixel whose colour differs from the top-left key colour and drop the
 * rest. They also check that the compiled-in pictures have the sizes the layout constants give and
 * that the shapes cut the corners while leaving every listed control whole. Both windows must
 * paint their background from the skin, place their buttons by the layout and move when dragged by
 * the background. The widget tests use the QApplication that the global offscreen test environment
 * creates.
 */
#include "app/gui/Skin.h"
#include "app/gui/ImageButton.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SkinLayout.h"
#include "app/gui/UserAccountDlg.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

#include <gtest/gtest.h>

#include <memory>

namespace app::gui {
namespace {

// The size of both skinned windows as the layout states it. It is the area passed to windowShape
// and the expected size of every full-window picture.
constexpr QSize kWindowArea(layout::kWindowWidth, layout::kWindowHeight);

// Converts a layout rectangle into Qt's form, keeping width and height as given. For example {10,
// 20, 30, 40} covers x 10..39 and y 20..59.
QRect toQRect(const layout::Rect& r)
{
    return QRect(r.x, r.y, r.width, r.height);
}

// Every pixel of area, in or out of the region, as the scan rule says.
void expectRegionMatchesPixels(const QRegion& region, const QImage& picture, QSize area)
{
    // The key colour is the top-left pixel with its alpha byte masked off. Two pixels with the
    // same RGB but different alpha therefore both count as transparent.
    const QRgb transparent = picture.pixel(0, 0) & 0xFFFFFF;
    // The scan runs two pixels past the area on each axis. This checks that the region stops at
    // the area's edge, as well as covering what it should.
    for (int y = 0; y < area.height() + 2; ++y) {
        for (int x = 0; x < area.width() + 2; ++x) {
            const bool inPicture = x < picture.width() && y < picture.height();
            const bool inArea = x < area.width() && y < area.height();
            // A point counts as shown only if it lies inside both the picture and the area and its
            // RGB differs from the key. Points past the picture's edge count as transparent even
            // when the area is larger.
            const bool shown = inPicture && inArea && (picture.pixel(x, y) & 0xFFFFFF) != transparent;
            EXPECT_EQ(region.contains(QPoint(x, y)), shown) << x << "," << y;
        }
    }
}

TEST(WindowShape, TheCornerColourIsTransparentEverywhere)
{
    // Key colour at the corner and again inside; alpha must not matter.
    const QRgb key = qRgb(255, 0, 255);
    // A 7x5 picture with the key at three corners and at (4,2). It also has the key colour with
    // alpha 10 at (3,2), and a colour one step off the key at (5,4), which must stay visible.
    QImage picture(7, 5, QImage::Format_ARGB32);
    picture.fill(qRgb(10, 20, 30));
    picture.setPixel(0, 0, key);
    picture.setPixel(6, 0, key);
    picture.setPixel(3, 2, qRgba(255, 0, 255, 10)); // same colour, other alpha
    picture.setPixel(4, 2, key);
    picture.setPixel(0, 4, key);
    picture.setPixel(5, 4, qRgb(255, 0, 254)); // close, but another colour

    const QRegion region = windowShape(picture, picture.size());
    expectRegionMatchesPixels(region, picture, picture.size());
    // Alpha is ignored, so the semi-transparent key pixel is cut out like the others.
    EXPECT_FALSE(region.contains(QPoint(3, 2)));
    // Only an exact RGB match is transparent: 255,0,254 is not the key 255,0,255.
    EXPECT_TRUE(region.contains(QPoint(5, 4)));
}

TEST(WindowShape, OnlyTheAreaCountsAndPixelsBeyondThePictureAreTransparent)
{
    // Black fills the picture and near-black (1,1,1) at the corner becomes the key, so only that
    // corner pixel is transparent.
    QImage picture(6, 4, QImage::Format_RGB32);
    picture.fill(qRgb(0, 0, 0));
    picture.setPixel(0, 0, qRgb(1, 1, 1));

    // With an area smaller than the picture, only the 3x2 corner may enter the region.
    expectRegionMatchesPixels(windowShape(picture, QSize(3, 2)), picture, QSize(3, 2));
    // With a 9x8 area over a 6x4 picture, every point past column 5 or row 3 must stay out.
    expectRegionMatchesPixels(windowShape(picture, QSize(9, 8)), picture, QSize(9, 8));
    // A null picture or a zero area gives an empty shape rather than failing.
    EXPECT_TRUE(windowShape(QImage(), kWindowArea).isEmpty());
    EXPECT_TRUE(windowShape(picture, QSize(0, 0)).isEmpty());
}

TEST(WindowShape, AnAllTransparentPictureGivesAnEmptyShape)
{
    QImage picture(5, 5, QImage::Format_RGB32);
    // Every pixel equals the corner colour, so nothing is shown.
    picture.fill(qRgb(255, 0, 255));
    EXPECT_TRUE(windowShape(picture, picture.size()).isEmpty());
}

TEST(SkinPictures, EveryPictureIsCompiledInAtItsSize)
{
    // The switch has no default case. A bitmap outside the listed cases leaves expected as QSize's
    // invalid (-1, -1), so the size check then fails for it.
    for (const SkinBitmap bitmap : kAllSkinBitmaps) {
        SCOPED_TRACE(skinResourcePath(bitmap).toStdString());
        const QImage image = skinImage(bitmap);
        ASSERT_FALSE(image.isNull());
        QSize expected;
        switch (bitmap) {
        case SkinBitmap::AppIcon:
            expected = QSize(layout::kAppIconSize, layout::kAppIconSize);
            break;
        case SkinBitmap::MainShape:
        case SkinBitmap::MainBackground:
        case SkinBitmap::SignInBackground:
        case SkinBitmap::SignInShape:
            expected = kWindowArea;
            break;
        case SkinBitmap::Close:
        case SkinBitmap::CloseHover:
            expected = toQRect(layout::kCloseButton).size();
            break;
        case SkinBitmap::Minimise:
        case SkinBitmap::MinimiseHover:
            expected = toQRect(layout::kMinimiseButton).size();
            break;
        case SkinBitmap::Help:
        case SkinBitmap::HelpHover:
            expected = toQRect(layout::kHelpButton).size();
            break;
        case SkinBitmap::Account:
            expected = toQRect(layout::kAccountButton).size();
            break;
        case SkinBitmap::Register:
        case SkinBitmap::RegisterHover:
            expected = toQRect(layout::kRegisterButton).size();
            break;
        case SkinBitmap::SignIn:
        case SkinBitmap::SignInHover:
            expected = toQRect(layout::kSignInButton).size();
            break;
        }
        EXPECT_EQ(image.size(), expected);
    }
    // The icon built for the application must load as well as the raw pictures.
    EXPECT_FALSE(applicationIcon().isNull());
}

TEST(SkinPictures, HoverPicturesDifferFromTheNormalOnes)
{
    const std::pair<SkinBitmap, SkinBitmap> pairs[] = {
        { SkinBitmap::Close, SkinBitmap::CloseHover },
        { SkinBitmap::Minimise, SkinBitmap::MinimiseHover },
        { SkinBitmap::Help, SkinBitmap::HelpHover },
        { SkinBitmap::Register, SkinBitmap::RegisterHover },
        { SkinBitmap::SignIn, SkinBitmap::SignInHover },
    };
    // QImage equality compares pixels, so each hover picture must differ from its normal picture
    // in at least one pixel.
    for (const auto& [normal, hover] : pairs)
        EXPECT_NE(skinImage(normal), skinImage(hover)) << skinResourcePath(hover).toStdString();
}

TEST(SkinPictures, ShapesCutTheCornersAndKeepEveryControlWhole)
{
    struct Window {
        SkinBitmap shape;
        std::vector<layout::Rect> controls;
    };
    // Each window's shape is paired with the controls that must lie wholly inside it.
    const Window windows[] = {
        { SkinBitmap::MainShape,
            { layout::kCloseButton, layout::kMinimiseButton, layout::kHelpButton, layout::kCameraCombo,
                layout::kAccountButton, layout::kPreview, layout::kStatusLine } },
        { SkinBitmap::SignInShape,
            { layout::kUserNameEdit, layout::kPasswordEdit, layout::kSignInButton, layout::kRegisterButton,
                layout::kAccountCloseButton } },
    };
    for (const Window& window : windows) {
        SCOPED_TRACE(skinResourcePath(window.shape).toStdString());
        const QRegion shape = windowShape(skinImage(window.shape), kWindowArea);
        // The four corner pixels of the 639x269 window, from (0,0) to (638,268), must all be cut.
        for (const QPoint corner : { QPoint(0, 0), QPoint(638, 0), QPoint(0, 268), QPoint(638, 268) })
            EXPECT_FALSE(shape.contains(corner)) << corner.x() << "," << corner.y();
        // The centre pixel (319,134) must stay in the shape.
        EXPECT_TRUE(shape.contains(QPoint(319, 134)));
        for (const layout::Rect& control : window.controls) {
            const QRect r = toQRect(control);
            // The control is whole only if its intersection with the shape equals the full
            // rectangle; a single cut pixel breaks the equality.
            EXPECT_EQ(shape.intersected(r), QRegion(r)) << r.x() << "," << r.y();
        }
    }
}

TEST(SkinLayout, PreviewAndStatusLineOverlapNoControlOfTheMainWindow)
{
    const QRect window(0, 0, layout::kWindowWidth, layout::kWindowHeight);
    const QRect preview = toQRect(layout::kPreview);
    const QRect status = toQRect(layout::kStatusLine);
    // The preview is 160x120, half of the 320x240 picture the capture supplies.
    EXPECT_EQ(preview.size(), QSize(160, 120)) << "half the captured picture";
    for (const QRect& added : { preview, status }) {
        // Both added rectangles must fit inside the window and clear every listed control of the
        // main window.
        EXPECT_TRUE(window.contains(added));
        for (const layout::Rect& control : { layout::kCloseButton, layout::kMinimiseButton, layout::kHelpButton,
                 layout::kCameraCombo, layout::kAccountButton })
            EXPECT_FALSE(added.intersects(toQRect(control))) << control.x << "," << control.y;
    }
    // The preview and the status line must not overlap each other either.
    EXPECT_FALSE(preview.intersects(status));
}

TEST(SkinPictures, NoKeyColourShowsInsideTheShape)
{
    const std::pair<SkinBitmap, SkinBitmap> windows[] = {
        { SkinBitmap::MainShape, SkinBitmap::MainBackground },
        { SkinBitmap::SignInShape, SkinBitmap::SignInBackground },
    };
    for (const auto& [shapeBitmap, backgroundBitmap] : windows) {
        const QImage shapePicture = skinImage(shapeBitmap);
        const QImage background = skinImage(backgroundBitmap);
        // The key is read from the shape picture and then looked for in the background picture.
        const QRgb key = shapePicture.pixel(0, 0) & 0xFFFFFF;
        const QRegion shape = windowShape(shapePicture, kWindowArea);
        int fringe = 0;
        // Iterating a QRegion yields its rectangles, and bottom() and right() are inclusive. Each
        // pixel inside the shape is counted once when its background RGB equals the key.
        for (const QRect& r : shape)
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    fringe += (background.pixel(x, y) & 0xFFFFFF) == key;
        EXPECT_EQ(fringe, 0) << skinResourcePath(backgroundBitmap).toStdString();
    }
}

// The skin, not the window, paints the background, places the buttons and
// drags the window: the same for both windows.
TEST(WindowSkin, BothWindowsShowTheirBackgroundButtonsAndDragByTheBackground)
{
    struct Case {
        const char* what;
        std::function<std::unique_ptr<QWidget>()> make;
        SkinBitmap background;
        const char* buttonName;
        layout::Rect buttonAt;
    };
    // Each case builds its window fresh and names one button and the background picture expected
    // behind it.
    const Case cases[] = {
        { "main window", [] { return std::make_unique<COrviGUIDlg>(); }, SkinBitmap::MainBackground, "helpButton",
            layout::kHelpButton },
        { "sign-in dialog", [] { return std::make_unique<UserAccountDlg>(); }, SkinBitmap::SignInBackground,
            "registerButton", layout::kRegisterButton },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto window = c.make();
        window->show();
        // The window must be exposed before grab() returns its painted pixels.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));

        // The button is found by its object name and must sit exactly where the layout says.
        auto* button = window->findChild<ImageButton*>(c.buttonName);
        ASSERT_NE(button, nullptr);
        EXPECT_EQ(button->geometry(), toQRect(c.buttonAt));
        // A background pixel away from every control comes from the picture.
        const QPoint plain(5, layout::kWindowHeight / 2);
        // (5, half the height) lies on the left edge, away from every control, so the grabbed
        // pixel must equal the background picture's pixel at that point.
        EXPECT_EQ(window->grab().toImage().pixel(plain), skinImage(c.background).pixel(plain));

        const QPoint start = window->pos();
        const QPoint grab = window->mapToGlobal(plain);
        // The local position is computed from the window's position at each send. After the window
        // moves by (30,20), the release therefore maps back to the same window-relative point.
        auto send = [&](QEvent::Type type, QPoint global, Qt::MouseButton pressed, Qt::MouseButtons held) {
            QMouseEvent event(
                type, QPointF(window->mapFromGlobal(global)), QPointF(global), pressed, held, Qt::NoModifier);
            QApplication::sendEvent(window.get(), &event);
        };
        // The drag is a press, a move of (30,20) with the left button held, and a release; the
        // window must end exactly (30,20) from where it started.
        send(QEvent::MouseButtonPress, grab, Qt::LeftButton, Qt::LeftButton);
        send(QEvent::MouseMove, grab + QPoint(30, 20), Qt::NoButton, Qt::LeftButton);
        send(QEvent::MouseButtonRelease, grab + QPoint(30, 20), Qt::LeftButton, Qt::NoButton);
        EXPECT_EQ(window->pos(), start + QPoint(30, 20));
    }
}

} // namespace
} // namespace app::gui
