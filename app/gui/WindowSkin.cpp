#include "app/gui/WindowSkin.h"

#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"

#include <QMouseEvent>
#include <QPainter>
#include <QWidget>
#include <QWindow>

namespace app::gui {

WindowSkin::WindowSkin(QWidget& window, SkinBitmap shape, SkinBitmap background)
    : window_(window)
    , background_(skinPixmap(background))
    , shape_(windowShape(skinImage(shape), QSize(layout::kWindowWidth, layout::kWindowHeight)))
{
    window_.setFixedSize(layout::kWindowWidth, layout::kWindowHeight);
    // A missing picture would make the window vanish entirely; keep it whole.
    if (!shape_.isEmpty())
        window_.setMask(shape_);
}

void WindowSkin::paintBackground(QPainter& painter) const
{
    painter.drawPixmap(0, 0, background_);
}

void WindowSkin::mousePress(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    QWindow* handle = window_.windowHandle();
    if (handle != nullptr && handle->startSystemMove())
        return;
    dragging_ = true;
    grabOffset_ = event->globalPosition().toPoint() - window_.pos();
}

void WindowSkin::mouseMove(QMouseEvent* event)
{
    if (!dragging_)
        return;
    event->accept();
    window_.move(event->globalPosition().toPoint() - grabOffset_);
}

void WindowSkin::mouseRelease(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
}

} // namespace app::gui
