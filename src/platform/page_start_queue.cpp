#include "platform/page_start_queue.h"

#include <utility>

namespace yuesheng {

void PageStartQueue::runOrKeep(std::function<void()> call) {
    if (m_started)
        call();
    else
        m_waiting.push_back(std::move(call));
}

void PageStartQueue::start() {
    if (m_started)
        return;
    m_started = true;
    // Moved out first: a call may reach this queue again.
    std::vector<std::function<void()>> calls = std::move(m_waiting);
    m_waiting.clear();
    for (const auto& call : calls)
        call();
}

} // namespace yuesheng
