#pragma once
// A stand-in for the public lyrics database (the LRCLIB API) on 127.0.0.1 at a free port:
// GET /api/search?q= and GET /api/get/ID, a behaviour the test chooses, and a count of
// what it was asked. Pass url() as UpstreamOptions::baseUrl.
//
// Its search answers, whatever the query (in Normal mode, unless answerSearchWith says):
//   101 "Moon Light" by "Net Singer", album "Night [Live]", synced lyrics
//       "[00:01.00]line one\n[00:02.00]two"
//   102 "Moon Plain" by "Net Singer", plain lyrics only
//   and three entries the service must pass over (no id, an id as text, not an object).
// GET /api/get/ID answers record ID as "Fetched" by "A", album "B", "[00:03.00]fetched".

#include "support/http_fixture.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace yuesheng::test {

class UpstreamStandIn {
  public:
    enum class Mode {
        Normal,
        Slow,       ///< answers only after 30 s (or when the stand-in stops)
        Error500,   ///< HTTP 500
        BrokenJson, ///< a JSON text cut off
        NotAnArray, ///< a JSON object where an array belongs
    };

    UpstreamStandIn();
    ~UpstreamStandIn();
    UpstreamStandIn(const UpstreamStandIn&) = delete;
    UpstreamStandIn& operator=(const UpstreamStandIn&) = delete;

    /// "http://127.0.0.1:port"
    std::string url() const { return m_http.url(""); }
    void setMode(Mode m) { m_mode = m; }
    /// The body of each search answer in Normal mode, from its q; none: the records above.
    void answerSearchWith(std::function<std::string(const std::string& q)> body);
    /// From hold() until release() (or the stand-in stops), every request is counted and
    /// then waits before it is answered.
    void hold();
    void release();
    /// Requests waiting now.
    int held() const;
    /// From now on every search is answered only after this long (or when the stand-in
    /// stops); zero: at once.
    void delaySearches(std::chrono::milliseconds delay);
    int searches() const { return m_searches; }
    /// Searches answered so far (their answers given to the server to send).
    int answeredSearches() const { return m_answered; }
    int gets() const { return m_gets; }
    /// The User-Agent and the q parameter of the last search.
    std::string userAgent() const;
    std::string q() const;
    /// The q parameter of every search so far, in the order they came.
    std::vector<std::string> queries() const;

  private:
    void waitWhileHeld();
    std::string searchBody(const std::string& q) const;

    std::atomic<Mode> m_mode{Mode::Normal};
    std::atomic<int> m_searches{0}, m_answered{0}, m_gets{0};
    mutable std::mutex m_mutex; // guards all below
    std::condition_variable m_released;
    bool m_holding = false, m_stopping = false;
    int m_held = 0;
    std::chrono::milliseconds m_delay{0};
    std::vector<std::string> m_queries;
    std::function<std::string(const std::string&)> m_searchBody;
    std::string m_userAgent, m_q;
    HttpFixture m_http; // last: stopped first
};

} // namespace yuesheng::test
