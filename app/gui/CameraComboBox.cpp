/*
 * Emits dropDownOpening before the base class opens the list, so handlers can refill it first.
 */
#include "app/gui/CameraComboBox.h"

namespace app::gui {

CameraComboBox::CameraComboBox(QWidget* parent)
    : QComboBox(parent)
{
}

void CameraComboBox::showPopup()
{
    Q_EMIT dropDownOpening();
    QComboBox::showPopup();
}

} // namespace app::gui
