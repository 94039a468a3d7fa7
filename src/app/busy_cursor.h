#pragma once
// The busy cursor over the whole program for as long as the object lives.

#include <QApplication>
#include <QCursor>

namespace yuesheng {

/// Sets the application override cursor to a busy cursor; restores it when destroyed.
/// GUI thread only. Nested objects stack, as override cursors do. The window stays usable
/// while a search runs (Qt::BusyCursor); a download holds the handler that chose the row
/// (Qt::WaitCursor).
class BusyCursor {
  public:
    explicit BusyCursor(Qt::CursorShape shape = Qt::BusyCursor) {
        QApplication::setOverrideCursor(QCursor(shape));
    }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace yuesheng
