#pragma once
// Runs the event loop until a condition holds or a generous deadline passes, and
// finds the message boxes the program has open.

#include <QApplication>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QList>
#include <QMessageBox>
#include <QTimer>
#include <functional>

namespace yuesheng::test {

inline bool waitUntil(const std::function<bool()>& condition, int timeoutMs = 20000) {
    QDeadlineTimer deadline(timeoutMs);
    while (!condition()) {
        if (deadline.hasExpired())
            return false;
        // A loop of its own, so that objects given to deleteLater go too.
        QEventLoop loop;
        QTimer::singleShot(5, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return true;
}

/// The message boxes shown right now, in no particular order.
inline QList<QMessageBox*> openMessageBoxes() {
    QList<QMessageBox*> boxes;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* box = qobject_cast<QMessageBox*>(w); box && box->isVisible())
            boxes << box;
    return boxes;
}

} // namespace yuesheng::test
