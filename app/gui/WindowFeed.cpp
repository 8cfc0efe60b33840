/*
 * Connects a ProgramView to the main window and the tray. The window pulls preview frames through
 * a callback that copies the view's picture. Status changes are queued to this object and shown in
 * the status line and the tray tooltip. The destructor undoes both links.
 */
#include "app/gui/WindowFeed.h"

#include "app/NoticeTexts.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SystemTray.h"

#include <QMetaObject>

namespace app::gui {

namespace {

constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 240;

} // namespace

WindowFeed::WindowFeed(COrviGUIDlg& window, CSystemTray& tray, ProgramView& view)
    : window_(window)
    , tray_(tray)
    , view_(view)
{
    // The view is captured by reference; the destructor clears the source, so the window stops
    // calling into the view when the feed goes.
    window_.setFrameSource([&view] { return copyCurrentPicture(view); });
    // Watched before the snapshot: a change in between is posted and shown
    // after it, so the newest status always ends up on screen.
    subscription_ = view_.watchStatus([this](const std::string& line) {
        // This object is the context and the call is queued, so the line reaches show() on the
        // feed's thread. The line is copied into the lambda, and the call is dropped if the feed
        // is destroyed first.
        QMetaObject::invokeMethod(
            this, [this, line] { show(line); }, Qt::QueuedConnection);
    });
    show(view_.statusLine());
}

WindowFeed::~WindowFeed()
{
    // Stopping the watch first means no new lines are posted while the feed is being torn down.
    view_.unwatchStatus(subscription_);
    window_.setFrameSource({});
}

void WindowFeed::show(const std::string& line)
{
    window_.setStatusLine(QString::fromStdString(line));
    tray_.setTooltip(trayTooltip(line));
}

QString trayTooltip(const std::string& statusLine)
{
    // setTooltip() cuts the whole text, title included, to 127 characters.
    return QString::fromUtf8(kProgramTitle.data(), qsizetype(kProgramTitle.size())) + QLatin1Char('\n')
        + QString::fromStdString(statusLine);
}

QImage copyCurrentPicture(ProgramView& view)
{
    // BGR888 uses 3 bytes per pixel, so a row is 960 bytes and the view fills the rows in place.
    QImage copy(kPictureWidth, kPictureHeight, QImage::Format_BGR888);
    if (copy.isNull())
        return {};
    // When the view has no frame yet, a null image is returned instead of the blank buffer.
    return view.copyPicture(copy.bits(), std::size_t(copy.bytesPerLine()), kPictureWidth, kPictureHeight) ? copy
                                                                                                          : QImage();
}

} // namespace app::gui
