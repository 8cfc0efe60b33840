// Draws the skin pictures of the two windows and the application icon into
// the folder given on the command line. Run at build time; the pictures are
// then compiled into the program as Qt resources.
//
// Every window picture is painted on the key colour: its pixel (0,0) tells
// the window which colour is transparent. The outline is filled without
// anti-aliasing, so no blended key-colour pixels fringe the window's edge.
// Button pictures are cut out of the finished background and drawn over, so
// they sit seamlessly on it.

#include "app/gui/SkinBitmap.h"
#include "app/gui/SkinLayout.h"

#include <QDir>
#include <QFont>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cstdio>
#include <string>

namespace {

using app::gui::SkinBitmap;
namespace layout = app::gui::layout;

// The rounded outline leaves the window's corners unpainted, so pixel (0,0) keeps this colour: the
// corner radius is 18, and the curve starts well away from that pixel.
const QColor kKey(255, 0, 255);
const QColor kEdge(0x0b, 0x14, 0x2b);
const QColor kPanelTop(0x1c, 0x2f, 0x5a);
const QColor kPanelBottom(0x10, 0x1c, 0x3a);
const QColor kHeader(0x0e, 0x18, 0x33);
const QColor kCard(0x24, 0x3b, 0x6b);
const QColor kAccent(0x2e, 0xc4, 0xb6);
const QColor kAccentLight(0x6f, 0xe3, 0xd8);
// Unlike the other colours here, the text colour comes from the shared layout header rather than
// being defined in this file.
const QColor kText(QRgb(layout::kSkinTextRgb));
const QColor kMutedText(0xa9, 0xb8, 0xd4);

// outline(inset) subtracts the inset from this radius so that nested outlines stay concentric:
// inset 2 draws a rectangle 2 px smaller on each side with radius 16.
constexpr int kCornerRadius = 18;
// The header band covers rows 0 to 45, and the 2 px accent line under it covers rows 46 and 47.
constexpr int kHeaderHeight = 46;

QRect toQRect(const layout::Rect& r)
{
    return QRect(r.x, r.y, r.width, r.height);
}

// Sizes are given in pixels, not points, so the text in the pictures does not depend on the
// offscreen screen's DPI.
QFont font(int pixelSize, bool bold = false)
{
    QFont f(QStringLiteral("DejaVu Sans"));
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

// RGB32 has no alpha channel, so a window picture can be transparent only where it keeps the key
// colour.
QImage blankWindowPicture()
{
    QImage image(layout::kWindowWidth, layout::kWindowHeight, QImage::Format_RGB32);
    image.fill(kKey);
    return image;
}

// The outline is inset by the given number of pixels on every side. For example, inset 0 covers
// the whole picture, and inset 2 covers (2,2) to width-2 and height-2.
QPainterPath outline(int inset)
{
    QPainterPath path;
    path.addRoundedRect(QRectF(inset, inset, layout::kWindowWidth - 2 * inset, layout::kWindowHeight - 2 * inset),
        kCornerRadius - inset, kCornerRadius - inset);
    return path;
}

// The silhouette alone: what the window's shape is cut from.
QImage shapePicture()
{
    // This uses the same unsmoothed outline(0) fill as windowBase, so the cut shape matches the
    // painted edge pixel for pixel.
    QImage image = blankWindowPicture();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    p.fillPath(outline(0), kEdge);
    return image;
}

// Every part scales with the radius. At radius 11, the rim pen is 1.76 px, the dark centre has
// radius 4.18, and the highlight has radius 1.21, offset by (-1.32, -1.54).
void drawLogo(QPainter& p, QPointF centre, qreal radius)
{
    QRadialGradient lens(centre, radius);
    lens.setColorAt(0.0, kAccentLight);
    lens.setColorAt(0.55, kAccent);
    lens.setColorAt(1.0, kAccent.darker(160));
    p.setPen(QPen(kText, radius * 0.16));
    p.setBrush(lens);
    p.drawEllipse(centre, radius, radius);
    p.setPen(Qt::NoPen);
    p.setBrush(kEdge);
    p.drawEllipse(centre, radius * 0.38, radius * 0.38);
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawEllipse(centre + QPointF(-radius * 0.12, -radius * 0.14), radius * 0.11, radius * 0.11);
}

// Panel, header band and title, shared by both windows, so the close
// button's picture matches either background.
QImage windowBase(const QString& title)
{
    QImage image = blankWindowPicture();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, false);
    // The edge is filled without smoothing so that its border against the key colour stays hard.
    p.fillPath(outline(0), kEdge);

    // Smoothing is switched on only now: the panel sits 2 px inside the edge, so its blended
    // pixels mix with the edge colour, never with the key.
    p.setRenderHint(QPainter::Antialiasing, true);
    QLinearGradient body(0, 0, 0, layout::kWindowHeight);
    body.setColorAt(0, kPanelTop);
    body.setColorAt(1, kPanelBottom);
    p.fillPath(outline(2), body);

    p.save();
    // Clipping to the panel outline makes the square header follow the rounded top corners. The
    // restore then drops the clip before the logo and title are drawn.
    p.setClipPath(outline(2));
    p.fillRect(QRect(0, 0, layout::kWindowWidth, kHeaderHeight), kHeader);
    p.fillRect(QRect(0, kHeaderHeight, layout::kWindowWidth, 2), kAccent);
    p.restore();

    // The logo's centre y of 23 is half of the 46 px header height, so the logo sits vertically
    // centred in the band.
    drawLogo(p, QPointF(32, 23), 11);
    p.setPen(kText);
    p.setFont(font(16, true));
    p.drawText(QPointF(52, 29), title);
    return image;
}

void drawWrapped(QPainter& p, const QRect& box, const QString& text, const QFont& f, const QColor& colour)
{
    p.setFont(f);
    p.setPen(colour);
    p.drawText(box, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, text);
}

void drawWebcam(QPainter& p, QPointF centre, qreal scale)
{
    // Saving and restoring keep the translate and scale from leaking into the caller's later
    // drawing.
    p.save();
    p.setRenderHint(QPainter::Antialiasing, true);
    p.translate(centre);
    p.scale(scale, scale);
    // stand
    p.setPen(Qt::NoPen);
    p.setBrush(kCard.lighter(130));
    p.drawRoundedRect(QRectF(-34, 66, 68, 10), 5, 5);
    p.drawRect(QRectF(-6, 44, 12, 24));
    // body
    QLinearGradient shell(0, -56, 0, 56);
    shell.setColorAt(0, kCard.lighter(150));
    shell.setColorAt(1, kCard);
    p.setBrush(shell);
    p.setPen(QPen(kEdge, 2));
    // At scale 1, the body circle reaches 54 px above the centre, and the stand reaches 76 px
    // below it.
    p.drawEllipse(QPointF(0, 0), 54, 54);
    drawLogo(p, QPointF(0, 0), 30);
    // status light
    p.setPen(Qt::NoPen);
    p.setBrush(kAccentLight);
    p.drawEllipse(QPointF(0, -44), 3.5, 3.5);
    p.restore();
}

// The preview's screen: a dark panel with the webcam artwork, which the
// live picture covers once the camera delivers one. Its frame lies outside
// the preview's rectangle, so it stays around the picture.
void drawPreviewScreen(QPainter& p)
{
    const QRect screen = toQRect(layout::kPreview);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(QPen(kCard.lighter(140), 1));
    p.setBrush(kEdge);
    p.drawRoundedRect(QRectF(screen).adjusted(-3.5, -3.5, 3.5, 3.5), 6, 6);
    p.save();
    // Clipping here keeps the artwork inside the screen rectangle, while the frame drawn just
    // before stays outside it.
    p.setClipRect(screen);
    p.fillRect(screen, kHeader);
    // the artwork is 108x132 at scale 1; it sits in the middle of the screen
    drawWebcam(p, QPointF(screen.center().x() + 0.5, screen.top() + 8 + 56 * 0.8), 0.8);
    p.restore();
}

// A quiet strip the window writes its status line on.
void drawStatusStrip(QPainter& p)
{
    const QRect line = toQRect(layout::kStatusLine);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kHeader);
    // The strip is widened by 3 px on each side and 2 px above and below the status line's
    // rectangle, which leaves a margin around the written text.
    p.drawRoundedRect(QRectF(line).adjusted(-3, -2, 3, 2), 5, 5);
}

QImage mainBackground()
{
    QImage image = windowBase(QStringLiteral("Sentrel RevUvorad"));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);

    drawPreviewScreen(p);
    drawStatusStrip(p);
    const QRect preview = toQRect(layout::kPreview);
    // The text column starts 17 px right of the preview's last pixel column, and its wrapped box
    // ends at x 358.
    const int textLeft = preview.right() + 17;
    p.setPen(kText);
    p.setFont(font(15, true));
    p.drawText(QPointF(textLeft, 90), QStringLiteral("Your webcam,"));
    p.drawText(QPointF(textLeft, 110), QStringLiteral("now a cloud camera"));
    drawWrapped(p, QRect(textLeft, 122, 358 - textLeft, 64),
        QStringLiteral("Monitoring goes on while this window rests in the notification area."), font(12), kMutedText);

    const QRect combo = toQRect(layout::kCameraCombo);
    // The card extends 16 px beyond the camera combo box on each side and runs from y 70 down to y
    // 242.
    const QRect card(combo.x() - 16, 70, combo.width() + 32, 172);
    p.setPen(QPen(kCard.lighter(140), 1));
    p.setBrush(kCard);
    p.drawRoundedRect(card, 10, 10);
    p.setPen(kText);
    p.setFont(font(13, true));
    p.drawText(QPointF(combo.x(), 96), QStringLiteral("Webcam"));
    p.setPen(kMutedText);
    p.setFont(font(11));
    p.drawText(QPointF(combo.x(), 114), QStringLiteral("The camera this PC shares"));
    drawWrapped(p, QRect(combo.x(), 188, combo.width(), 44),
        QStringLiteral("Watch your camera and its clips in your Sentrel account."), font(11), kMutedText);
    return image;
}

QImage signInBackground()
{
    QImage image = windowBase(QStringLiteral("Sign in to Sentrel"));
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);

    p.setPen(kText);
    p.setFont(font(19, true));
    p.drawText(QPointF(40, 94), QStringLiteral("New to Sentrel?"));
    drawWrapped(p, QRect(40, 108, 236, 80),
        QStringLiteral("Create a free account, then sign in here to add this webcam to it as a camera."), font(12),
        kMutedText);

    // separator between the two halves
    p.setPen(QPen(kCard.lighter(140), 1));
    // The separator at x 296 lies between the left text block, which ends at x 276, and the
    // account fields.
    p.drawLine(QPointF(296, 74), QPointF(296, 244));

    const QRect user = toQRect(layout::kUserNameEdit);
    const QRect password = toQRect(layout::kPasswordEdit);
    p.setPen(kText);
    p.setFont(font(13, true));
    p.drawText(QPointF(user.x(), 110), QStringLiteral("Your Sentrel account"));
    p.setFont(font(12));
    p.setPen(kMutedText);
    // Each label box ends 8 px before its edit begins (96 − 88), and right alignment keeps the
    // label's text next to that gap.
    const QRect userLabel(user.x() - 96, user.y(), 88, user.height());
    const QRect passwordLabel(password.x() - 96, password.y(), 88, password.height());
    p.drawText(userLabel, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("User name"));
    p.drawText(passwordLabel, Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Password"));
    // a frame the edits sit in
    p.setPen(QPen(kAccent, 1));
    p.setBrush(Qt::NoBrush);
    p.drawRoundedRect(QRectF(user.adjusted(-2, -2, 1, 1)), 3, 3);
    p.drawRoundedRect(QRectF(password.adjusted(-2, -2, 1, 1)), 3, 3);
    return image;
}

QImage cutOut(const QImage& background, const layout::Rect& r)
{
    // The copy holds exactly the background pixels under the button, so a button drawn over it
    // blends into the window.
    return background.copy(toQRect(r));
}

enum class Glyph { Cross, Dash, Question };

QImage roundButton(const QImage& background, const layout::Rect& r, QColor fill, Glyph glyph)
{
    QImage image = cutOut(background, r);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    // The circle is inset by 1 px so that its 1 px smoothed rim stays inside the picture. Outside
    // the circle, the cut-out background shows through.
    const QRectF circle(1, 1, r.width - 2, r.height - 2);
    p.setPen(QPen(fill.lighter(130), 1));
    p.setBrush(fill);
    p.drawEllipse(circle);
    p.setPen(QPen(kText, 2, Qt::SolidLine, Qt::RoundCap));
    // The glyphs are drawn around the circle's centre. For a 24 px button, the circle is 22 px
    // wide and centred at (12,12), so the cross runs from (8,8) to (16,16).
    const QPointF c = circle.center();
    switch (glyph) {
    case Glyph::Cross:
        p.drawLine(c + QPointF(-4, -4), c + QPointF(4, 4));
        p.drawLine(c + QPointF(-4, 4), c + QPointF(4, -4));
        break;
    case Glyph::Dash:
        p.drawLine(c + QPointF(-4.5, 0), c + QPointF(4.5, 0));
        break;
    case Glyph::Question:
        p.setFont(font(13, true));
        p.drawText(circle, Qt::AlignCenter, QStringLiteral("?"));
        break;
    }
    return image;
}

enum class Style { Filled, Outlined };

QImage textButton(
    const QImage& background, const layout::Rect& r, const QString& label, Style style, bool hover, int fontPixels)
{
    QImage image = cutOut(background, r);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QRectF box(0.5, 0.5, r.width - 1, r.height - 1);
    // Half the height minus 1 makes the ends fully round: a 30 px tall button gets a radius of 14.
    const qreal radius = r.height / 2.0 - 1;
    if (style == Style::Filled) {
        p.setPen(Qt::NoPen);
        p.setBrush(hover ? kAccentLight : kAccent);
        p.drawRoundedRect(box, radius, radius);
        p.setPen(kEdge);
    } else {
        p.setPen(QPen(hover ? kAccentLight : kAccent, 1.5));
        // In the hovered state, the outlined button is filled with the accent colour at alpha 60,
        // which tints the background behind it. Otherwise the background is left as it is.
        p.setBrush(hover ? QColor(kAccent.red(), kAccent.green(), kAccent.blue(), 60) : Qt::transparent);
        p.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
        p.setPen(hover ? kText : kAccentLight);
    }
    p.setFont(font(fontPixels, true));
    // The label colour was chosen in the branch above: the edge colour on a filled button, and the
    // light accent or text colour on an outlined one.
    p.drawText(box, Qt::AlignCenter, label);
    return image;
}

QImage appIcon()
{
    const int size = layout::kAppIconSize;
    // The icon is not shaped by the key colour, so it uses a real alpha channel and starts fully
    // transparent.
    QImage image(size, size, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing, true);
    p.setPen(Qt::NoPen);
    p.setBrush(kHeader);
    p.drawRoundedRect(QRectF(2, 2, size - 4, size - 4), 14, 14);
    drawLogo(p, QPointF(size / 2.0, size / 2.0), size * 0.34);
    return image;
}

bool save(const QImage& image, const QString& folder, SkinBitmap bitmap)
{
    // The file name comes from the bitmap's identifier, so the program can look up each picture by
    // the same identifier.
    const std::string_view name = app::gui::skinFileName(bitmap);
    // The length is passed explicitly because a string_view need not end in a null character.
    const QString path = QDir(folder).filePath(QString::fromLatin1(name.data(), qsizetype(name.size())));
    if (!image.save(path, "PNG")) {
        std::fprintf(stderr, "gen_skin: cannot write %s\n", qPrintable(path));
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // Exit 2 reports wrong usage, and exit 1 below reports a folder or file that could not be
    // written.
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT_FOLDER\n", argv[0]);
        return 2;
    }
    // Fonts need a GUI application; no display is needed to draw into images.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication application(argc, argv);
    const QString folder = QString::fromLocal8Bit(argv[1]);
    // mkpath also succeeds when the folder already exists, so the tool can be run again into the
    // same folder.
    if (!QDir().mkpath(folder)) {
        std::fprintf(stderr, "gen_skin: cannot create %s\n", argv[1]);
        return 1;
    }

    // Each background is drawn once and then both saved and used as the source of its buttons'
    // cut-outs, so the buttons match the saved background exactly.
    const QImage main = mainBackground();
    const QImage signIn = signInBackground();
    const QColor closeFill(0xc0, 0x39, 0x2b);
    const QColor plainFill = kCard.lighter(115);

    // The non-short-circuiting &= runs every save even after one fails, so all writable files are
    // produced, and any failure still turns the exit code into 1.
    bool ok = true;
    ok &= save(appIcon(), folder, SkinBitmap::AppIcon);
    ok &= save(shapePicture(), folder, SkinBitmap::MainShape);
    ok &= save(main, folder, SkinBitmap::MainBackground);
    ok &= save(roundButton(main, layout::kCloseButton, closeFill, Glyph::Cross), folder, SkinBitmap::Close);
    ok &= save(
        roundButton(main, layout::kCloseButton, closeFill.lighter(135), Glyph::Cross), folder, SkinBitmap::CloseHover);
    ok &= save(roundButton(main, layout::kMinimiseButton, plainFill, Glyph::Dash), folder, SkinBitmap::Minimise);
    ok &= save(roundButton(main, layout::kMinimiseButton, plainFill.lighter(140), Glyph::Dash), folder,
        SkinBitmap::MinimiseHover);
    ok &= save(roundButton(main, layout::kHelpButton, plainFill, Glyph::Question), folder, SkinBitmap::Help);
    ok &= save(
        roundButton(main, layout::kHelpButton, plainFill.lighter(140), Glyph::Question), folder, SkinBitmap::HelpHover);
    ok &= save(textButton(main, layout::kAccountButton, QStringLiteral("Open my account"), Style::Filled, false, 12),
        folder, SkinBitmap::Account);
    ok &= save(signIn, folder, SkinBitmap::SignInBackground);
    // Both windows get the same silhouette, because shapePicture depends on no window's content.
    ok &= save(shapePicture(), folder, SkinBitmap::SignInShape);
    ok &= save(
        textButton(signIn, layout::kRegisterButton, QStringLiteral("Create account"), Style::Outlined, false, 13),
        folder, SkinBitmap::Register);
    // The hovered variant differs from the normal one only in the hover flag, so both pictures
    // share the same size and label position.
    ok &= save(textButton(signIn, layout::kRegisterButton, QStringLiteral("Create account"), Style::Outlined, true, 13),
        folder, SkinBitmap::RegisterHover);
    ok &= save(textButton(signIn, layout::kSignInButton, QStringLiteral("Sign in"), Style::Filled, false, 14), folder,
        SkinBitmap::SignIn);
    ok &= save(textButton(signIn, layout::kSignInButton, QStringLiteral("Sign in"), Style::Filled, true, 14), folder,
        SkinBitmap::SignInHover);
    return ok ? 0 : 1;
}
