#include "support/upstream_stand_in.h"

#include <chrono>
#include <thread>

namespace yuesheng::test {

UpstreamStandIn::UpstreamStandIn() {
    m_http.server().Get("/api/search", [this](const httplib::Request& req, httplib::Response& res) {
        ++m_searches;
        {
            std::lock_guard lock(m_mutex);
            m_userAgent = req.get_header_value("User-Agent");
            m_q = req.get_param_value("q");
        }
        switch (m_mode.load()) {
        case Mode::Normal:
            res.set_content(R"([
                {"id": 101, "trackName": "Moon Light", "artistName": "Net Singer",
                 "albumName": "Night [Live]", "duration": 200, "instrumental": false,
                 "plainLyrics": "line one", "syncedLyrics": "[00:01.00]line one\n[00:02.00]two"},
                {"id": 102, "trackName": "Moon Plain", "artistName": "Net Singer",
                 "albumName": null, "plainLyrics": "words", "syncedLyrics": null},
                {"trackName": "no id"},
                {"id": "103", "trackName": "id is text"},
                "not an object"
            ])",
                            "application/json");
            break;
        case Mode::Slow:
            for (int i = 0; i < 3000 && !m_stopping; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            res.set_content("[]", "application/json");
            break;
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
    });
    m_http.server().Get(
        R"(/api/get/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
            ++m_gets;
            res.set_content(R"({"id": )" + req.matches[1].str() +
                                R"(, "trackName": "Fetched", "artistName": "A", "albumName": "B",
                               "syncedLyrics": "[00:03.00]fetched"})",
                            "application/json");
        });
    m_http.start();
}

UpstreamStandIn::~UpstreamStandIn() {
    m_stopping = true;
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
