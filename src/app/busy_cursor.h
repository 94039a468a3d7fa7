#pragma once
#include <QApplication>

namespace yuesheng {

/// The busy cursor over every window of the program for as long as the object lives
/// (an application override cursor; nested ones stack and unwind in turn). GUI thread only.
class BusyCursor {
  public:
    BusyCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
    ~BusyCursor() { QApplication::restoreOverrideCursor(); }
    BusyCursor(const BusyCursor&) = delete;
    BusyCursor& operator=(const BusyCursor&) = delete;
};

} // namespace yuesheng
