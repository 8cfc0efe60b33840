/*
 * Builds the skinned main window from WindowSkin buttons, a camera combo box, a preview and a
 * status label, all children placed at fixed layout rectangles, and turns their clicks into its
 * own signals. Hiding goes to the attached tray when there is one, and otherwise to the task bar.
 * A close event hides the window instead of closing it until closeForShutdown sets
 * closingForGood_. The camera list methods change the combo box without emitting cameraChosen,
 * because that signal is wired to activated. confirmExit uses confirming_ to refuse re-entry while
 * the modal confirmation runs.
 */
#include "app/gui/OrviGUIDlg.h"

#include "app/CameraSelection.h"
#include "app/NoticeTexts.h"
#include "app/gui/CameraComboBox.h"
#include "app/gui/CameraPreview.h"
#include "app/gui/ImageButton.h"
#include "app/gui/Notices.h"
#include "app/gui/Skin.h"
#include "app/gui/SkinLayout.h"
#include "app/gui/SystemTray.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QScreen>

namespace app::gui {

namespace {

// Copies a layout rectangle onto the widget's geometry.
void place(QWidget& widget, const layout::Rect& at)
{
    widget.setGeometry(at.x, at.y, at.width, at.height);
}

QLabel* makeStatusLine(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setObjectName(QStringLiteral("statusLine"));
    place(*label, layout::kStatusLine);
    QFont font = label->font();
    font.setPixelSize(11);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, QColor(QRgb(layout::kSkinTextRgb)));
    label->setPalette(palette);
    // Plain text, so a status containing markup characters is shown literally.
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    // off the edges of the strip the skin draws behind it
    label->setContentsMargins(4, 0, 4, 0);
    return label;
}

void centreOnScreen(QWidget& window)
{
    // Centres the window in the primary screen's available area; with no primary screen the window
    // keeps its position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        window.move(screen->availableGeometry().center() - window.rect().center());
}

} // namespace

// Members are built in declaration order: skin_ comes before the buttons because they are created
// through it, and account_ gets no hover picture.
COrviGUIDlg::COrviGUIDlg(QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint)
    , skin_(*this, SkinBitmap::MainShape, SkinBitmap::MainBackground)
    , close_(skin_.addButton("closeButton", SkinBitmap::Close, SkinBitmap::CloseHover, layout::kCloseButton))
    , minimise_(
          skin_.addButton("minimiseButton", SkinBitmap::Minimise, SkinBitmap::MinimiseHover, layout::kMinimiseButton))
    , help_(skin_.addButton("helpButton", SkinBitmap::Help, SkinBitmap::HelpHover, layout::kHelpButton))
    , account_(skin_.addButton("accountButton", SkinBitmap::Account, std::nullopt, layout::kAccountButton))
    , camera_(new CameraComboBox(this))
    , preview_(new CameraPreview(this))
    , status_(makeStatusLine(this))
{
    setObjectName(QStringLiteral("mainWindow"));
    setWindowTitle(QString::fromLatin1(kProgramTitle.data(), qsizetype(kProgramTitle.size())));
    setWindowIcon(applicationIcon());

    camera_->setObjectName(QStringLiteral("cameraCombo"));
    const layout::Rect& combo = layout::kCameraCombo;
    camera_->setGeometry(combo.x, combo.y, combo.width, combo.height);
    // Caps how many rows the open list shows before it scrolls.
    camera_->setMaxVisibleItems(layout::kCameraDropDownRows);
    preview_->setObjectName(QStringLiteral("cameraPreview"));
    place(*preview_, layout::kPreview);

    connect(close_, &ImageButton::clicked, this, &COrviGUIDlg::confirmExit);
    connect(minimise_, &ImageButton::clicked, this, [this] {
        // Reset first: the window hides under the pointer and would otherwise come back with the
        // button lit.
        minimise_->resetToNormal();
        hideToTray();
    });
    connect(help_, &ImageButton::clicked, this, &COrviGUIDlg::helpRequested);
    connect(account_, &ImageButton::clicked, this, &COrviGUIDlg::accountRequested);
    connect(camera_, &CameraComboBox::dropDownOpening, this, &COrviGUIDlg::cameraListOpening);
    // activated: chosen by the user only, never by the methods above
    connect(camera_, &QComboBox::activated, this, &COrviGUIDlg::cameraChosen);

    centreOnScreen(*this);
}

COrviGUIDlg::~COrviGUIDlg() = default;

void COrviGUIDlg::attachTray(CSystemTray* tray)
{
    // Drops every connection from the old tray to this window, so a replaced tray no longer drives
    // it.
    if (tray_)
        disconnect(tray_, nullptr, this, nullptr);
    tray_ = tray;
    // Null detaches the tray, and hideToTray then minimises to the task bar.
    if (tray == nullptr)
        return;
    connect(tray, &CSystemTray::showRequested, this, &COrviGUIDlg::showFromTray);
    connect(tray, &CSystemTray::hideRequested, this, &COrviGUIDlg::hideToTray);
    connect(tray, &CSystemTray::exitRequested, this, &COrviGUIDlg::confirmExit);
}

void COrviGUIDlg::setCameraEntries(const std::vector<std::string>& names)
{
    camera_->clear();
    for (const std::string& name : names)
        camera_->addItem(QString::fromStdString(name));
    // No row is selected after a refill; clear and addItem do not emit activated, so cameraChosen
    // stays silent.
    camera_->setCurrentIndex(-1);
}

std::vector<std::string> COrviGUIDlg::cameraEntries() const
{
    std::vector<std::string> names;
    for (int row = 0; row < camera_->count(); ++row)
        names.push_back(camera_->itemText(row).toStdString());
    return names;
}

void COrviGUIDlg::showCameraSelection(const std::optional<std::string>& target)
{
    // The row comes from findCameraEntry over the current entries; with no target it is -1, which
    // clears the selection.
    camera_->setCurrentIndex(target ? findCameraEntry(cameraEntries(), *target) : -1);
}

int COrviGUIDlg::cameraSelection() const
{
    return camera_->currentIndex();
}

void COrviGUIDlg::setFrameSource(CameraPreview::FrameSource source)
{
    preview_->setFrameSource(std::move(source));
}

void COrviGUIDlg::setStatusLine(const QString& line)
{
    statusText_ = line;
    // Elided to the label's content width, which is inside its margins; statusText_ and the
    // tooltip keep the whole line, so statusLine() returns it uncut.
    status_->setText(status_->fontMetrics().elidedText(line, Qt::ElideRight, status_->contentsRect().width()));
    status_->setToolTip(line);
}

bool COrviGUIDlg::confirmExit()
{
    // A second request while the modal box is open, such as the tray's Exit, returns false at
    // once.
    if (confirming_)
        return false;
    confirming_ = true;
    // The modal box runs a nested event loop in which new clicks still arrive, which is why the
    // flag is needed.
    const bool confirmed = gui::confirmExit(this);
    confirming_ = false;
    if (confirmed)
        Q_EMIT shutdownRequested();
    return confirmed;
}

void COrviGUIDlg::closeForShutdown()
{
    // Set before close() so that closeEvent accepts the close instead of hiding the window.
    closingForGood_ = true;
    close();
}

void COrviGUIDlg::showFromTray()
{
    CSystemTray::restoreFromTray(*this);
}

void COrviGUIDlg::hideToTray()
{
    // The QPointer becomes null once the tray is destroyed, so the window then falls back to
    // minimising.
    if (tray_)
        tray_->minimiseToTray(*this);
    else
        showMinimized();
}

void COrviGUIDlg::keyPressEvent(QKeyEvent* event)
{
    // Escape is swallowed, so it neither closes nor hides the window.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void COrviGUIDlg::closeEvent(QCloseEvent* event)
{
    if (closingForGood_) {
        event->accept();
        return;
    }
    // Closing the window never ends monitoring.
    event->ignore();
    hideToTray();
}

} // namespace app::gui
