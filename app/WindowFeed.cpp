/*
 * Connects the main window and the tray to the program's state. The window's preview pulls
 * pictures through copyCurrentPicture under the frame lock. Status board changes reach the status
 * line and the tray tooltip through show. Board listeners run on other threads, so they only queue
 * the status to this object; the destructor undoes both hookups.
 */
#include "app/WindowFeed.h"

#include "app/gui/NoticeTexts.h"
#include "app/gui/OrviGUIDlg.h"
#include "app/gui/SystemTray.h"
#include "capture/FrameStore.h"
#include "platform/Mutex.h"

#include <QMetaObject>

#include <cstring>
#include <mutex>

namespace app {

namespace {

constexpr int kPictureWidth = 320;
constexpr int kPictureHeight = 240;

// Only an 8-bit, three-channel picture of exactly the target's size is copied, so each source row
// fits a QImage row with no conversion.
bool isCopyable(const IplImage& image, const QImage& into)
{
    return image.nChannels == 3 && image.depth == IPL_DEPTH_8U && image.imageData != nullptr
        && image.width == into.width() && image.height == into.height();
}

} // namespace

WindowFeed::WindowFeed(gui::COrviGUIDlg& window, gui::CSystemTray& tray, StatusBoard& board, platform::Mutex& frameLock)
    : window_(window)
    , tray_(tray)
    , board_(board)
{
    // The lambda holds frameLock by reference; the destructor removes this source before the lock
    // can go away.
    window_.setFrameSource([&frameLock] { return copyCurrentPicture(frameLock); });
    // Subscribed before the snapshot: a change in between is posted and
    // shown after it, so the newest status always ends up on screen.
    subscription_ = board_.subscribe([this](const ProgramStatus& status) {
        // Queued to this QObject, so show runs on its thread and is dropped if the object is gone
        // first; status is captured by value so the queued call owns its copy.
        QMetaObject::invokeMethod(
            this, [this, status] { show(status); }, Qt::QueuedConnection);
    });
    show(board_.snapshot());
}

WindowFeed::~WindowFeed()
{
    board_.unsubscribe(subscription_);
    // An empty source stops the preview from calling a lambda that refers to frameLock.
    window_.setFrameSource({});
}

void WindowFeed::show(const ProgramStatus& status)
{
    const std::string line = statusLine(status);
    window_.setStatusLine(QString::fromStdString(line));
    tray_.setTooltip(trayTooltip(line));
}

QString trayTooltip(const std::string& statusLine)
{
    return QString::fromUtf8(gui::kProgramTitle.data(), qsizetype(gui::kProgramTitle.size())) + QLatin1Char('\n')
        + QString::fromStdString(statusLine);
}

QImage copyCurrentPicture(platform::Mutex& frameLock)
{
    // Allocated before the lock is taken: under it only bytes are copied.
    QImage copy(kPictureWidth, kPictureHeight, QImage::Format_BGR888);
    // A failed allocation gives a null image, which callers treat the same as no frame yet.
    if (copy.isNull())
        return {};
    bool copied = false;
    {
        std::lock_guard lock(frameLock);
        const IplImage* current = FrameStore::instance()->currentImage;
        if (current != nullptr && isCopyable(*current, copy)) {
            // A row holds width times three bytes, 960 at 320 pixels; widthStep may be larger than
            // that, which is why rows are copied one by one.
            const auto rowBytes = std::size_t(current->width) * 3;
            for (int y = 0; y < current->height; ++y)
                std::memcpy(
                    copy.scanLine(y), current->imageData + std::size_t(y) * std::size_t(current->widthStep), rowBytes);
            copied = true;
        }
    }
    // With no frame, or one of another format or size, the result is a null image, not the blank
    // allocation.
    return copied ? copy : QImage();
}

} // namespace app
