#pragma once
// The calls made of the browser control before its page exists: kept in order and run
// on the page once it does, so that the browser engine can start after the window.

#include <functional>
#include <vector>

namespace yuesheng {

class PageStartQueue {
  public:
    /// Runs call now once the page exists; before, keeps it.
    void runOrKeep(std::function<void()> call);
    /// The page exists from now on: runs the calls kept, in the order they came. A call
    /// that makes another runs that one at once, within its own turn.
    void start();
    /// Drops the calls kept; none of them runs.
    void clear() { m_waiting.clear(); }

  private:
    std::vector<std::function<void()>> m_waiting;
    bool m_started = false;
};

} // namespace yuesheng
