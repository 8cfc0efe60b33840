#pragma once
// The common mechanics of a skinned window, held by the window as a member:
// the fixed 639x269 size, the shape cut from the shape picture, the
// background picture, the picture buttons, and moving the borderless window
// by dragging its background. It watches the window's paint and mouse
// events itself (an event filter), so a window only declares its buttons.
// GUI thread only.

#include "app/gui/SkinBitmap.h"
#include "app/gui/SkinLayout.h"

#include <QObject>
#include <QPixmap>
#include <QPoint>
#include <QRegion>

#include <optional>

class QMouseEvent;
class QWidget;

namespace app::gui {

class ImageButton;

class WindowSkin : public QObject {
public:
    // Sizes and shapes window at once and starts watching its events. The
    // window must outlive this object (it is normally a member of the
    // window).
    WindowSkin(QWidget& window, SkinBitmap shape, SkinBitmap background);

    const QRegion& shape() const { return shape_; }

    // A picture button on the window at `at` (a child of the window), with
    // `hover` shown under the pointer when given.
    ImageButton* addButton(
        const char* objectName, SkinBitmap normal, std::optional<SkinBitmap> hover, const layout::Rect& at);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // A left press on the background starts a move: handed to the window
    // manager when there is one, else followed here until the release.
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);

    QWidget& window_;
    QPixmap background_;
    QRegion shape_;
    bool dragging_ = false;
    QPoint grabOffset_; // pointer position minus window position, while dragging_
};

} // namespace app::gui
