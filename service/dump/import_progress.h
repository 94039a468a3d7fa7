#pragma once
// A progress line per percent of a step of the import: how far, at what rate, and the
// time left at that rate; and at 100% a line with the step's time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace yuesheng::service {

class ImportProgress {
  public:
    /// total: the tracks the step will see; done: those it saw before this run.
    ImportProgress(std::function<void(const std::string&)> log, std::string step,
                   std::int64_t total, std::int64_t done = 0);

    /// done tracks in all; logs a line when that reaches a new percent.
    void reached(std::int64_t done);
    /// The done given at the start.
    std::int64_t first() const { return m_first; }

  private:
    using Clock = std::chrono::steady_clock;
    std::function<void(const std::string&)> m_log;
    std::string m_step;
    std::int64_t m_total, m_first;
    int m_percent;
    Clock::time_point m_started = Clock::now();
};

/// "import: lyrics took 12.5 s": the line that ends a step (logged by ImportProgress at
/// 100%, from its making); benchmarks read the steps' times from these.
std::string stepTook(const std::string& step, double seconds);

/// "1 h 02 min", "3 min 20 s", "12 s".
std::string durationText(double seconds);

} // namespace yuesheng::service
