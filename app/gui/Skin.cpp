/*
 * Maps each skin role to its ":/skin/" resource and loads it as an image, pixmap or icon.
 * windowShape() scans a picture row by row for runs of pixels that differ from the key colour and
 * joins them into one QRegion.
 */
#include "app/gui/Skin.h"

#include <algorithm>
#include <vector>

namespace app::gui {

QString skinResourcePath(SkinBitmap bitmap)
{
    const std::string_view name = skinFileName(bitmap);
    // Example: SkinBitmap::MainShape gives ":/skin/main-shape.png".
    return QStringLiteral(":/skin/") + QString::fromLatin1(name.data(), qsizetype(name.size()));
}

QImage skinImage(SkinBitmap bitmap)
{
    return QImage(skinResourcePath(bitmap));
}

QPixmap skinPixmap(SkinBitmap bitmap)
{
    return QPixmap(skinResourcePath(bitmap));
}

QIcon applicationIcon()
{
    return QIcon(skinPixmap(SkinBitmap::AppIcon));
}

QRegion windowShape(const QImage& picture, QSize area)
{
    if (picture.isNull() || area.isEmpty())
        return {};
    // RGB32 stores every pixel in 4 bytes, so a scan line can be read as a QRgb array below.
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB32);
    constexpr QRgb kColourBits = 0x00FFFFFF;
    // The key colour comes from the top-left pixel, with its alpha byte masked off.
    const QRgb transparent = rgb.pixel(0, 0) & kColourBits;
    // Clipping to the picture leaves the rest of area out of the region, which makes it
    // transparent.
    const int width = std::min(area.width(), rgb.width());
    const int height = std::min(area.height(), rgb.height());

    // One rectangle per run of shown pixels in a row: rows of height 1 sorted
    // by y then x are the banded order QRegion::setRects expects.
    std::vector<QRect> runs;
    for (int y = 0; y < height; ++y) {
        const auto* row = reinterpret_cast<const QRgb*>(rgb.constScanLine(y));
        int x = 0;
        while (x < width) {
            // Example with key colour K and row K A A K B: the runs are (1,y,2,1) and (4,y,1,1).
            while (x < width && (row[x] & kColourBits) == transparent)
                ++x;
            const int start = x;
            while (x < width && (row[x] & kColourBits) != transparent)
                ++x;
            if (x > start)
                runs.emplace_back(start, y, x - start, 1);
        }
    }
    QRegion region;
    // A picture made only of the key colour gives an empty region.
    if (!runs.empty())
        region.setRects(runs.data(), int(runs.size()));
    return region;
}

} // namespace app::gui
