#pragma once
// Answering a message box that the code under test opens modally: the
// handler runs inside the box's own event loop once the box is the active
// modal window, and must close it (click a button).

#include <QAbstractButton>
#include <QApplication>
#include <QDeadlineTimer>
#include <QMessageBox>
#include <QTimer>

#include <gtest/gtest.h>

#include <functional>

namespace sentrel::testing {

inline void whenMessageBoxOpens(std::function<void(QMessageBox&)> handler, int timeoutMs = 10000)
{
    auto* timer = new QTimer(QApplication::instance());
    const QDeadlineTimer deadline(timeoutMs);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, deadline, handler = std::move(handler)] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr || !box->isVisible()) {
            if (deadline.hasExpired()) {
                timer->deleteLater();
                timer->stop();
                ADD_FAILURE() << "no message box opened";
            }
            return;
        }
        timer->stop();
        timer->deleteLater();
        handler(*box);
    });
    timer->start(10);
}

inline void click(QMessageBox& box, QMessageBox::StandardButton which)
{
    QAbstractButton* button = box.button(which);
    if (button == nullptr) {
        ADD_FAILURE() << "the message box has no such button";
        box.reject(); // never leave the test stuck in its loop
        return;
    }
    button->click();
}

} // namespace sentrel::testing
