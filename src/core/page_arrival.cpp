/*
 * A parsed page has arrived at once; otherwise each changed link list restarts the wait, and a
 * first list starts it even when empty.
 */
#include "core/page_arrival.h"

namespace yuesheng {

void PageArrival::reset() {
    m_lines.clear();
    m_since.reset();
}

bool PageArrival::arrived(const std::vector<std::string>& linkLines, bool parsed,
                          Clock::time_point now) {
    if (parsed)
        return true;
    if (!m_since || linkLines != m_lines) {
        m_lines = linkLines;
        m_since = now;
        return false;
    }
    return now - *m_since >= settleTime;
}

} // namespace yuesheng
