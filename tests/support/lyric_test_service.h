#pragma once
// A lyrics search service for the tests, on 127.0.0.1 at a free port: pages in the shape
// the program reads, built by the service's own page library, plus canned faulty pages
// and faulty LRC files. Listening once constructed; safe to use from any thread.
//
//   LyricTestService svc;
//   const int n = svc.addSong("月光", "山歌", lrcBytes);   // served as /lrc/<n>.lrc
//   settings.serviceHost = svc.host();
//
// GET /lyric.so?query=Q answers with the results of the songs Q matches (every word of Q
// in the title or the singer, ASCII case ignored; best matches first), or the
// nothing-found page (an input whose value is 再试一次). A query equal to one of the
// canned queries below selects that page instead; where a canned page shows results, it
// shows every song added, in the order added. Pages that arrive over time are sent with a
// Content-Length, not chunked, so that no compression holds their pieces back.

#include "service/lyric_service.h"
#include "support/http_fixture.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace yuesheng::test {

class LyricTestService {
  public:
    /// How the LRC link of a song misbehaves.
    enum class LrcFault {
        None,     ///< the bytes given, as they are
        NotFound, ///< 404
        CutOff,   ///< Content-Length of the whole, half of it sent, then the connection closed
        Huge,     ///< 100 MiB of LRC lines, generated while sent, chunked (no length)
        Binary,   ///< 4 KiB of every byte value, NULs included, instead of the bytes given
        Slow,     ///< the bytes given, with their Content-Length, sent only after 3 s
        Stalled,  ///< Content-Length of the whole, half of it sent, then nothing until the
                  ///< client goes away or the service stops
    };
    /// How long a Slow LRC holds its bytes back.
    static constexpr int slowLrcMs = 3000;

    // Canned pages, selected by the whole query text.
    /// Title links of every song, none followed by an LRC link.
    static constexpr const char* titlesOnlyQuery = "canned-titles-only";
    /// The results, and a script that throws while the page loads and again a little later.
    static constexpr const char* scriptErrorQuery = "canned-script-error";
    /// A page that arrives in pieces 150 ms apart, each but the first a script that sets
    /// document.title ("flip 1", "flip 2", ...): eight changes, then the results, then four
    /// more changes and the end (~2 s in all).
    static constexpr const char* titleFlipsQuery = "canned-title-flips";
    /// The results, arriving slowly: the head at once, then five pieces of filler 400 ms
    /// apart, then the results in one piece (a pair never split), then the end (~2.4 s).
    static constexpr const char* slowQuery = "canned-slow";
    /// The whole results page in 64-byte pieces, spread over about 2 s.
    static constexpr const char* drippingQuery = "canned-dripping";
    /// The results page with a pause of 1.5 s between the title link and the LRC link of
    /// the third result (of the last one when there are fewer).
    static constexpr const char* pauseMidPairQuery = "canned-pause-mid-pair";
    /// The results page encoded in GBK, with charset=gbk in Content-Type and in a meta tag.
    static constexpr const char* gbkQuery = "canned-gbk";
    /// 10,000 plain links, then the results.
    static constexpr const char* manyLinksQuery = "canned-many-links";
    /// The head and the results, then the response never ends: a declared length it never
    /// reaches, a blank every 250 ms, until the client goes away or the service stops.
    static constexpr const char* neverFinishesQuery = "canned-never-finishes";
    /// The results, then the connection closes in the middle of the page (short body).
    static constexpr const char* cutOffQuery = "canned-cut-off";
    /// A redirect to /loop/a, which redirects to /loop/b, which redirects to /loop/a.
    static constexpr const char* redirectLoopQuery = "canned-redirect-loop";

    LyricTestService();
    ~LyricTestService();
    LyricTestService(const LyricTestService&) = delete;
    LyricTestService& operator=(const LyricTestService&) = delete;

    /// Adds a song (title and singer in UTF-8; lrcBytes served as they are) and answers
    /// its number n, counting from 1: its LRC link is lrcPath(n).
    int addSong(std::string title, std::string singer, std::string lrcBytes,
                LrcFault fault = LrcFault::None);
    /// "/lrc/<n>.lrc"
    static std::string lrcPath(int n);

    /// "127.0.0.1:port", for FormSettings.serviceHost.
    std::string host() const { return m_http.host(); }
    /// "http://127.0.0.1:port" followed by path.
    std::string url(const std::string& path) const { return m_http.url(path); }

    /// Requests received so far for a path (no query part), e.g. "/lyric.so" or lrcPath(1).
    int requestCount(const std::string& path) const;

  private:
    struct Song {
        std::string title;
        std::string singer;
        std::string lrc;
        LrcFault fault;
    };

    void installRoutes();
    std::vector<Song> songs() const;
    bool stopping() const { return m_stopping.load(std::memory_order_acquire); }

    mutable std::mutex m_mutex;
    std::vector<Song> m_songs;
    std::map<std::string, int> m_requests;
    std::atomic<bool> m_stopping{false};
    HttpFixture m_http; // last: stopped and joined first, while the rest still exists
};

/// The project's real lyrics service (yuesheng-service's routes) over a folder, on
/// 127.0.0.1 at a free port, for end-to-end tests; YUESHENG_SAMPLE_LIBRARY names the
/// sample library. No upstream unless one is given.
class LocalLyricService {
  public:
    explicit LocalLyricService(const std::filesystem::path& folder,
                               std::optional<service::UpstreamOptions> upstream = std::nullopt);
    /// The service of these options on the serving layer with these settings; log as
    /// for LyricService (it also gets the serving layer's lines).
    LocalLyricService(const service::ServiceOptions& options,
                      std::function<void(const std::string&)> log,
                      service::http::ServerSettings settings = {});
    int port() const { return m_http.port(); }
    /// "127.0.0.1:port"
    std::string host() const;
    /// "http://127.0.0.1:port" followed by path.
    std::string url(const std::string& path) const;
    service::LyricService& service() { return m_service; }

  private:
    service::LyricService m_service;
    service::http::HttpServer m_http; // last: stopped before the service goes
};

} // namespace yuesheng::test
