#pragma once
// The camera drop-down list. It announces that its list is about to open
// before it opens, so the owner can rebuild the entries the user then sees.

#include <QComboBox>

namespace app::gui {

class CameraComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit CameraComboBox(QWidget* parent = nullptr);

    void showPopup() override;

Q_SIGNALS:
    // Emitted (synchronously) just before the list opens.
    void dropDownOpening();
};

} // namespace app::gui
