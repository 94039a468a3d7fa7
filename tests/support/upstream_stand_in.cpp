/*
 * Answers searches and record lookups over HTTP, from settings a test may change while requests
 * wait. A search is counted and recorded, then passes the hold, then the delay, and only then
 * looks at the mode; a lookup passes the hold alone. Handlers and test share their state under
 * m_mutex, and m_released wakes every wait: release() ends a hold, the destructor ends them all.
 */
#include "support/upstream_stand_in.h"

namespace yuesheng::test {

namespace {

constexpr const char* normalAnswer = R"([
    {"id": 101, "trackName": "Moon Light", "artistName": "Net Singer",
     "albumName": "Night [Live]", "duration": 200, "instrumental": false,
     "plainLyrics": "line one", "syncedLyrics": "[00:01.00]line one\n[00:02.00]two"},
    {"id": 102, "trackName": "Moon Plain", "artistName": "Net Singer",
     "albumName": null, "plainLyrics": "words", "syncedLyrics": null},
    {"trackName": "no id"},
    {"id": "103", "trackName": "id is text"},
    "not an object"
])";

} // namespace

UpstreamStandIn::UpstreamStandIn() {
    m_http.server().Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
        ++m_searches;
        const std::string q = req.get_param_value("q");
        {
            // Recorded before any wait, so a test can read the query of a search still held. The
            // block ends the lock before waitWhileHeld(), which takes the same mutex.
            std::lock_guard lock(m_mutex);
            m_userAgent = req.get_header_value("User-Agent");
            m_q = q;
            m_queries.push_back(q);
        }
        waitWhileHeld();
        {
            // The predicate looks at m_stopping alone, so a release() meant for held requests does
            // not cut the delay short.
            std::unique_lock lock(m_mutex);
            m_released.wait_for(lock, m_delay, [this] { return m_stopping; });
        }
        // Read after the waits: a setMode() during a hold decides how the held search is answered.
        switch (m_mode.load()) {
        case Mode::Normal:
            res.set_content(searchBody(q), "application/json");
            break;
        case Mode::Slow: {
            std::unique_lock lock(m_mutex);
            m_released.wait_for(lock, std::chrono::seconds(30), [this] { return m_stopping; });
            res.set_content("[]", "application/json");
            break;
        }
        case Mode::Error500:
            res.status = 500;
            res.set_content(R"({"message":"down"})", "application/json");
            break;
        case Mode::BrokenJson:
            res.set_content(R"([{"id": 101, "trackName": "Moon)", "application/json");
            break;
        case Mode::NotAnArray:
            res.set_content(R"({"id": 101, "trackName": "Moon"})", "application/json");
            break;
        }
        ++m_answered;
    });
    // The pattern takes digits only, so the ID can go into the JSON as a bare number.
    m_http.server().Get(
        R"(/api/get/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++m_gets;
            waitWhileHeld();
            res.set_content(R"({"id": )" + req.matches[1].str() +
                                R"(, "trackName": "Fetched", "artistName": "A", "albumName": "B",
                               "syncedLyrics": "[00:03.00]fetched"})",
                            "application/json");
        });
    m_http.start();
}

// The lock goes at the end of this body, before the members do, so woken handlers can take the
// mutex and finish while m_http stops.
UpstreamStandIn::~UpstreamStandIn() {
    std::lock_guard lock(m_mutex);
    m_stopping = true;
    m_released.notify_all();
}

void UpstreamStandIn::answerSearchWith(std::function<std::string(const std::string& q)> body) {
    std::lock_guard lock(m_mutex);
    m_searchBody = std::move(body);
}

void UpstreamStandIn::hold() {
    std::lock_guard lock(m_mutex);
    m_holding = true;
}

void UpstreamStandIn::release() {
    std::lock_guard lock(m_mutex);
    m_holding = false;
    m_released.notify_all();
}

void UpstreamStandIn::delaySearches(std::chrono::milliseconds delay) {
    std::lock_guard lock(m_mutex);
    m_delay = delay;
}

std::vector<std::string> UpstreamStandIn::queries() const {
    std::lock_guard lock(m_mutex);
    return m_queries;
}

int UpstreamStandIn::held() const {
    std::lock_guard lock(m_mutex);
    return m_held;
}

void UpstreamStandIn::waitWhileHeld() {
    std::unique_lock lock(m_mutex);
    ++m_held;
    // With no hold this returns without letting go of the mutex, so held() never sees such a
    // request counted.
    m_released.wait(lock, [this] { return !m_holding || m_stopping; });
    --m_held;
}

std::string UpstreamStandIn::searchBody(const std::string& q) const {
    std::function<std::string(const std::string&)> body;
    {
        // Copied under the lock but called outside it, so the test's function may itself call
        // queries() or hold() without deadlock.
        std::lock_guard lock(m_mutex);
        body = m_searchBody;
    }
    return body ? body(q) : normalAnswer;
}

std::string UpstreamStandIn::userAgent() const {
    std::lock_guard lock(m_mutex);
    return m_userAgent;
}

std::string UpstreamStandIn::q() const {
    std::lock_guard lock(m_mutex);
    return m_q;
}

} // namespace yuesheng::test
