/*
 * Turns a running count of tracks into log lines: the constructor sets the starting percent, and
 * reached compares each new count with the last percent logged, so it may be called as often as
 * the caller likes. The time left is worded by durationText, the closing line by stepTook.
 */
#include "dump/import_progress.h"

#include <cstdio>

namespace yuesheng::service {

// A total of 0 starts at 100%, so reached then logs nothing.
ImportProgress::ImportProgress(std::function<void(const std::string&)> log, std::string step,
                               std::int64_t total, std::int64_t done)
    : m_log(std::move(log)), m_step(std::move(step)), m_total(total), m_first(done),
      m_percent(total > 0 ? static_cast<int>(done * 100 / total) : 100) {}

void ImportProgress::reached(std::int64_t done) {
    const int percent = m_total > 0 ? static_cast<int>(done * 100 / m_total) : 100;
    if (percent <= m_percent)
        return;
    m_percent = percent;
    const double seconds = std::chrono::duration<double>(Clock::now() - m_started).count();
    // Only this run's tracks count: from 1000 to 3000 in 10 s is 200 tracks/s, which leaves 10 s
    // for a total of 5000.
    const double rate = seconds > 0 ? static_cast<double>(done - m_first) / seconds : 0;
    const std::string left =
        rate > 0 ? durationText(static_cast<double>(m_total - done) / rate) : std::string("?");
    m_log("import: " + m_step + " " + std::to_string(percent) + "% (" +
          std::to_string(static_cast<long long>(rate + 0.5)) + " tracks/s, " + left + " left)");
    if (percent == 100)
        m_log(stepTook(m_step, seconds));
}

std::string stepTook(const std::string& step, double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return "import: " + step + " took " + text + " s";
}

std::string durationText(double seconds) {
    // Rounded before it is split, so 59.6 gives "1 min 00 s", not "60 s".
    const auto s = static_cast<long long>(seconds + 0.5);
    char text[48];
    if (s >= 3600)
        std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
    else if (s >= 60)
        std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
    else
        std::snprintf(text, sizeof text, "%lld s", s);
    return text;
}

} // namespace yuesheng::service
