#pragma once
// CameraPreview: a small live view of the camera's current picture. While
// its window is shown (and not minimised) it asks its frame source for the
// newest picture every kRefreshMs and shows it scaled to its own size;
// while the window is hidden it does nothing at all, so a program resting
// in the tray costs no work and takes nobody's lock. Until the source has
// a picture the widget paints nothing: the skin behind it shows.
//
// GUI thread only.

#include <QImage>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace app::gui {

class CameraPreview : public QWidget {
    Q_OBJECT
public:
    // Returns a copy of the newest picture, or a null image when there is
    // none yet. Called on the GUI thread; it should only copy (the widget
    // converts and scales the copy itself).
    using FrameSource = std::function<QImage()>;

    static constexpr int kRefreshMs = 250;

    explicit CameraPreview(QWidget* parent = nullptr);

    // Replaces the source; an empty one shows nothing. The source must stay
    // callable until it is replaced or the widget is gone.
    void setFrameSource(FrameSource source);

    // What the widget paints: the last picture scaled to its size, or a null
    // image before the first one.
    const QImage& picture() const { return picture_; }
    bool refreshing() const { return timer_.isActive(); }

protected:
    void paintEvent(QPaintEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void refresh();

    FrameSource source_;
    QTimer timer_; // active only while the widget is shown
    QImage picture_;
};

} // namespace app::gui
