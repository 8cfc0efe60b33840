#pragma once
// A button that is only a picture: the normal picture, the hover picture
// while the pointer is over it (when it has one), the hand cursor, no
// keyboard focus. A click emits clicked() like any button.

#include <QAbstractButton>
#include <QPixmap>

namespace app::gui {

class ImageButton : public QAbstractButton {
    Q_OBJECT
public:
    // hover may be null: the button then keeps its normal picture.
    ImageButton(QPixmap normal, QPixmap hover, QWidget* parent = nullptr);

    bool isHovered() const { return hovered_; }
    // Back to the normal picture, whatever the pointer does next (a button
    // that hides its window would otherwise come back lit).
    void resetToNormal();
    // The picture shown now.
    const QPixmap& currentPixmap() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void setHovered(bool hovered);

    QPixmap normal_;
    QPixmap hover_;
    bool hovered_ = false;
};

} // namespace app::gui
