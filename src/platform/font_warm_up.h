#pragma once
// Loads the system's font configuration on a thread of its own while the rest of the
// start-up runs: the first text the window measures then finds it ready.

#include <thread>

namespace yuesheng {

/// Starts at construction; the destructor waits for the thread. Make it before the
/// QApplication, so that it overlaps the connection to the display.
class FontConfigWarmUp {
  public:
    FontConfigWarmUp();
    ~FontConfigWarmUp();
    FontConfigWarmUp(const FontConfigWarmUp&) = delete;
    FontConfigWarmUp& operator=(const FontConfigWarmUp&) = delete;

  private:
    std::thread m_thread;
};

} // namespace yuesheng
