#include "app/gui/CameraPreview.h"

#include <QPainter>

namespace app::gui {

CameraPreview::CameraPreview(QWidget* parent)
    : QWidget(parent)
{
    timer_.setInterval(kRefreshMs);
    connect(&timer_, &QTimer::timeout, this, &CameraPreview::refresh);
}

void CameraPreview::setFrameSource(FrameSource source)
{
    source_ = std::move(source);
    if (isVisible())
        refresh();
    else
        picture_ = QImage();
}

void CameraPreview::paintEvent(QPaintEvent*)
{
    if (picture_.isNull())
        return;
    QPainter painter(this);
    painter.drawImage(rect(), picture_);
}

void CameraPreview::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Fresh at once, not a picture from the last time the window was open.
    refresh();
    timer_.start();
}

void CameraPreview::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    timer_.stop();
}

void CameraPreview::refresh()
{
    // A minimised window may not be told by every window system; nobody
    // sees its picture, so no work for it either.
    if (!isVisible() || window()->isMinimized())
        return;
    QImage frame = source_ ? source_() : QImage();
    if (frame.isNull()) {
        if (!picture_.isNull()) {
            picture_ = QImage();
            update();
        }
        return;
    }
    picture_
        = frame.scaled(size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation).convertToFormat(QImage::Format_RGB32);
    update();
}

} // namespace app::gui
