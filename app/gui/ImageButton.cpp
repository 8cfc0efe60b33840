/*
 * Draws whichever of two pixmaps matches the hover state; enter and leave events switch it through
 * setHovered, which repaints only on a change.
 */
#include "app/gui/ImageButton.h"

#include <QPainter>

namespace app::gui {

ImageButton::ImageButton(QPixmap normal, QPixmap hover, QWidget* parent)
    : QAbstractButton(parent)
    , normal_(std::move(normal))
    , hover_(std::move(hover))
{
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
    setAttribute(Qt::WA_Hover);
}

void ImageButton::resetToNormal()
{
    setHovered(false);
}

const QPixmap& ImageButton::currentPixmap() const
{
    // With no hover picture, the normal one stays even while the pointer is over the button.
    return hovered_ && !hover_.isNull() ? hover_ : normal_;
}

QSize ImageButton::sizeHint() const
{
    // The hint is the normal picture's size; paintEvent stretches the picture over the widget's
    // rectangle.
    return normal_.size();
}

void ImageButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.drawPixmap(rect(), currentPixmap());
}

void ImageButton::enterEvent(QEnterEvent* event)
{
    setHovered(true);
    QAbstractButton::enterEvent(event);
}

void ImageButton::leaveEvent(QEvent* event)
{
    setHovered(false);
    QAbstractButton::leaveEvent(event);
}

void ImageButton::setHovered(bool hovered)
{
    if (hovered_ == hovered)
        return;
    hovered_ = hovered;
    update();
}

} // namespace app::gui
