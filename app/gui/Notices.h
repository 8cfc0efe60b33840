#pragma once
// Showing the program's messages as message boxes. GUI thread only, except
// queueNotice.

#include "app/NoticeTexts.h"

#include <memory>

class QMessageBox;
class QWidget;

namespace app::gui {

// The message box of a notice, built but not shown: caption, plain text
// (line breaks kept, nothing read as markup), buttons and icon. The caller
// owns it.
std::unique_ptr<QMessageBox> makeNoticeBox(const NoticeText& notice, QWidget* parent = nullptr);

// Shows the notice modally. True when the user chose OK (always, for a
// notice with OK alone).
bool showNotice(const NoticeText& notice, QWidget* parent = nullptr);
bool showNotice(Notice notice, QWidget* parent = nullptr);

// The exit confirmation: true only when the user chose OK.
bool confirmExit(QWidget* parent = nullptr);

// Any thread: shows the notice on the GUI thread once its event loop runs,
// without waiting for the user. For workers (the RTSP thread) that report
// and end.
void queueNotice(NoticeText notice);

// The wait cursor for the life of the object, over every window of the
// program; gone again however the scope is left.
class WaitCursor {
public:
    WaitCursor();
    ~WaitCursor();
    WaitCursor(const WaitCursor&) = delete;
    WaitCursor& operator=(const WaitCursor&) = delete;
};

} // namespace app::gui
