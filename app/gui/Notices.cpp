/*
 * Turns NoticeText records into QMessageBox dialogs. makeNoticeBox builds the box, showNotice runs
 * it modally and reports OK, and queueNotice posts that same display to the application object so
 * that any thread can request it. WaitCursor pushes and pops Qt's override cursor.
 */
#include "app/gui/Notices.h"

#include <QApplication>
#include <QCoreApplication>
#include <QMessageBox>
#include <QMetaObject>

namespace app::gui {

namespace {

QMessageBox::Icon toQtIcon(NoticeIcon icon)
{
    switch (icon) {
    case NoticeIcon::None:
        return QMessageBox::NoIcon;
    case NoticeIcon::Information:
        return QMessageBox::Information;
    case NoticeIcon::Warning:
        return QMessageBox::Warning;
    case NoticeIcon::Critical:
        return QMessageBox::Critical;
    }
    // Reached only for a value outside the enumerators; it falls back to no icon.
    return QMessageBox::NoIcon;
}

} // namespace

std::unique_ptr<QMessageBox> makeNoticeBox(const NoticeText& notice, QWidget* parent)
{
    auto box = std::make_unique<QMessageBox>(parent);
    box->setObjectName(QStringLiteral("notice"));
    box->setWindowTitle(QString::fromStdString(notice.caption));
    box->setTextFormat(Qt::PlainText);
    box->setText(QString::fromStdString(notice.text));
    box->setIcon(toQtIcon(notice.icon));
    // Any button setting other than OkCancel gets OK alone.
    if (notice.buttons == NoticeButtons::OkCancel) {
        box->setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
        box->setDefaultButton(QMessageBox::Ok);
        // Escape picks Cancel, which showNotice reports as false.
        box->setEscapeButton(QMessageBox::Cancel);
    } else {
        box->setStandardButtons(QMessageBox::Ok);
        box->setDefaultButton(QMessageBox::Ok);
    }
    return box;
}

bool showNotice(const NoticeText& notice, QWidget* parent)
{
    auto box = makeNoticeBox(notice, parent);
    // Only the Ok button counts as true.
    return box->exec() == QMessageBox::Ok;
}

bool showNotice(Notice notice, QWidget* parent)
{
    return showNotice(noticeText(notice), parent);
}

bool confirmExit(QWidget* parent)
{
    return showNotice(Notice::ExitConfirmation, parent);
}

void queueNotice(NoticeText notice)
{
    QCoreApplication* application = QCoreApplication::instance();
    // With no application object there is nothing to post to, so the notice is dropped.
    if (application == nullptr)
        return;
    // The notice is moved into the posted lambda, so it outlives the caller; the box has no parent
    // window.
    QMetaObject::invokeMethod(
        application, [notice = std::move(notice)] { showNotice(notice, nullptr); }, Qt::QueuedConnection);
}

WaitCursor::WaitCursor()
{
    // Override cursors stack, so each WaitCursor, nested or not, restores exactly one level.
    QApplication::setOverrideCursor(Qt::WaitCursor);
}

WaitCursor::~WaitCursor()
{
    QApplication::restoreOverrideCursor();
}

} // namespace app::gui
