#pragma once
// Where everything sits on the two skinned windows, in window pixels. The
// skin generator draws its artwork around these rectangles and the windows
// place their controls on them, so picture and controls always agree.
// Qt-free, so the generator and the tests can use it as plain data.

namespace app::gui::layout {

struct Rect {
    int x;
    int y;
    int width;
    int height;
};

// Both skinned windows have this size; their shape pictures are scanned over
// this area.
constexpr int kWindowWidth = 639;
constexpr int kWindowHeight = 269;

// The main window.
constexpr Rect kCloseButton { 607, 13, 20, 20 };
constexpr Rect kMinimiseButton { 585, 13, 20, 20 };
constexpr Rect kHelpButton { 561, 13, 20, 20 };
// The combo box's height is the toolkit's; the skin leaves room for 24 pixels.
constexpr Rect kCameraCombo { 391, 124, 215, 24 };
constexpr Rect kAccountButton { 450, 153, 154, 24 };
// The live preview of the camera's picture (half the captured 320x240) and
// the status line under it. The skin draws the webcam artwork inside the
// preview's rectangle; it shows until the first picture arrives.
constexpr Rect kPreview { 22, 62, 160, 120 };
constexpr Rect kStatusLine { 22, 194, 338, 18 };
// Text the windows draw over the skin has the skin's own text colour.
constexpr unsigned kSkinTextRgb = 0xf1f4fa;
// How many camera entries the drop-down list shows without scrolling.
constexpr int kCameraDropDownRows = 5;

// The sign-in dialog (its close button sits where the main window's does).
constexpr Rect kUserNameEdit { 400, 133, 200, 23 };
constexpr Rect kPasswordEdit { 400, 163, 200, 23 };
constexpr Rect kSignInButton { 400, 200, 134, 36 };
constexpr Rect kRegisterButton { 105, 200, 134, 36 };
constexpr Rect kAccountCloseButton { 607, 13, 20, 20 };

// The application icon's picture (square).
constexpr int kAppIconSize = 64;

} // namespace app::gui::layout
