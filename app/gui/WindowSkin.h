#pragma once
// The common mechanics of a skinned window, held by the window as a member:
// the fixed 639x269 size, the shape cut from the shape picture, the
// background picture, and moving the borderless window by dragging its
// background. The window forwards its paint and mouse events here. GUI
// thread only.

#include "app/gui/SkinBitmap.h"

#include <QPixmap>
#include <QPoint>
#include <QRegion>

class QMouseEvent;
class QPainter;
class QWidget;

namespace app::gui {

class WindowSkin {
public:
    // Sizes and shapes window at once. The window must outlive this object
    // (it is normally a member of the window).
    WindowSkin(QWidget& window, SkinBitmap shape, SkinBitmap background);

    const QRegion& shape() const { return shape_; }
    void paintBackground(QPainter& painter) const;

    // A left press on the background starts a move: handed to the window
    // manager when there is one, else followed here until the release.
    void mousePress(QMouseEvent* event);
    void mouseMove(QMouseEvent* event);
    void mouseRelease(QMouseEvent* event);

private:
    QWidget& window_;
    QPixmap background_;
    QRegion shape_;
    bool dragging_ = false;
    QPoint grabOffset_; // pointer position minus window position, while dragging_
};

} // namespace app::gui
