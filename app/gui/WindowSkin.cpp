/*
 * Gives a borderless window its skin. It sets the fixed size and the mask cut from the shape
 * picture and paints the background picture. It also lets the window be dragged by its background,
 * all through an event filter on the window. A left press first asks the window manager to move
 * the window; when that is refused, the press records a grab offset and later moves follow the
 * pointer until the left button is released.
 */
#include "app/gui/WindowSkin.h"

#include "app/gui/ImageButton.h"
#include "app/gui/Skin.h"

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
    // The fixed size matches the area the shape picture was scanned over.
    window_.setFixedSize(layout::kWindowWidth, layout::kWindowHeight);
    // A missing picture would make the window vanish entirely; keep it whole.
    if (!shape_.isEmpty())
        window_.setMask(shape_);
    window_.installEventFilter(this);
}

ImageButton* WindowSkin::addButton(
    const char* objectName, SkinBitmap normal, std::optional<SkinBitmap> hover, const layout::Rect& at)
{
    auto* button = new ImageButton(skinPixmap(normal), hover ? skinPixmap(*hover) : QPixmap(), &window_);
    button->setObjectName(QString::fromLatin1(objectName));
    button->setGeometry(at.x, at.y, at.width, at.height);
    return button;
}

bool WindowSkin::eventFilter(QObject* watched, QEvent* event)
{
    // Events for child widgets such as the buttons pass through untouched.
    if (watched != &window_)
        return false;
    switch (event->type()) {
    // The background is drawn at (0,0), and returning true keeps the window's own paint handler
    // from running.
    case QEvent::Paint: {
        QPainter painter(&window_);
        painter.drawPixmap(0, 0, background_);
        return true;
    }
    // Press, move and release are consumed so the window itself never sees them.
    case QEvent::MouseButtonPress:
        mousePress(static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::MouseMove:
        mouseMove(static_cast<QMouseEvent*>(event));
        return true;
    case QEvent::MouseButtonRelease:
        mouseRelease(static_cast<QMouseEvent*>(event));
        return true;
    default:
        return false;
    }
}

void WindowSkin::mousePress(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    event->accept();
    QWindow* handle = window_.windowHandle();
    // When the window manager takes the move, dragging_ stays false and later moves are ignored
    // here.
    if (handle != nullptr && handle->startSystemMove())
        return;
    dragging_ = true;
    // Example: a press at global (500,300) on a window at (400,200) gives an offset of (100,100);
    // the pointer at (650,320) then puts the window at (550,220).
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
    // Only a left release ends the drag, matching the left press that began it.
    if (event->button() == Qt::LeftButton)
        dragging_ = false;
}

} // namespace app::gui
