#pragma once
// Loading the skin pictures (compiled in as Qt resources under ":/skin/")
// and cutting window shapes out of them. GUI thread only.

#include "app/gui/SkinBitmap.h"

#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QRegion>
#include <QSize>
#include <QString>

namespace app::gui {

// ":/skin/" followed by the picture's file name.
QString skinResourcePath(SkinBitmap bitmap);

// The picture, or a null image when it is missing from the resources.
QImage skinImage(SkinBitmap bitmap);
QPixmap skinPixmap(SkinBitmap bitmap);

// The application icon (tray, window icon).
QIcon applicationIcon();

// The window shape cut from a picture: the union of every pixel of area
// (counted from (0,0)) whose colour differs from that of pixel (0,0); that
// colour is transparent wherever it occurs, also inside the picture. Pixels
// of area outside the picture are transparent. Alpha is ignored. A null
// picture gives an empty region.
QRegion windowShape(const QImage& picture, QSize area);

} // namespace app::gui
