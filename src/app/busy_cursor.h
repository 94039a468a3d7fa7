#pragma once
// The busy cursor over the whole program for as long as the object lives.

#include <QApplication>
#include <QCursor>

namespace yuesheng {

/// Sets the application override cursor to the busy cursor; restores it when destroyed.
/// GUI thread only. Nested objects stack, as override cursors do.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(QCursor(Qt::BusyCursor)); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace yuesheng
