/*
 * Stores lines under one mutex and lets a test wait for one: next() sets up a promise that the
 * sink fulfils at the first later line holding the text.
 */
#include "support/log_lines.h"

namespace yuesheng::test {

std::function<void(const std::string&)> LogLines::sink() {
    return [this](const std::string& line) {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(line);
        if (m_arrived && line.find(m_awaited) != std::string::npos) {
            m_arrived->set_value();
            // Dropped once set, since setting a promise twice throws.
            m_arrived.reset();
        }
    };
}

std::vector<std::string> LogLines::lines() {
    std::lock_guard lock(m_mutex);
    return m_lines;
}

std::string LogLines::containing(std::string_view part) {
    for (const std::string& l : lines())
        if (l.find(part) != std::string::npos)
            return l;
    return {};
}

std::future<void> LogLines::next(std::string part) {
    std::lock_guard lock(m_mutex);
    m_awaited = std::move(part);
    m_arrived.emplace();
    return m_arrived->get_future();
}

} // namespace yuesheng::test
