#pragma once
// A public lyrics database (the LRCLIB API) asked after the folder: GET
// base/api/search?q=QUERY over libcurl, with the time limits of UpstreamOptions. Answers,
// the records they listed and the LRC of each are kept in memory, within byte bounds, so
// that the download of a listed result does not ask the database again.
//
// Bounded in what it asks and in what it holds:
// - one request per distinct query (or record) in flight: a second caller waits for the
//   first one's answer;
// - at most maxConcurrentRequests requests in flight; a search (or a fetch) beyond them is
//   not made: it gives nothing at once, the folder's results come without it;
// - after a timeout, a refused connection or a name that does not resolve, the database is
//   not asked for options.unreachablePause; then one request tries it again, and the
//   others are not asked until it has answered;
// - answers are read up to maxAnswerBytes, by the bounds of upstream_answer.h;
// - lyrics are served only for records a search listed (the last listedRecords of them),
//   from the cache or by one fetch; no id from a request reaches the database otherwise.
//
// Thread-safe. Failures give no records and one line to the log; only an unreachable
// database is remembered (the pause), so an HTTP error or broken JSON is asked again.
//
// The room upstream/ holds this client, its options (upstream_options.h) and its answer
// reader (upstream_answer.h). It uses store/ and core.

#include "store/bounded_cache.h"
#include "store/song_store.h"
#include "upstream/upstream_answer.h"
#include "upstream/upstream_options.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace yuesheng::service {

/// "yuesheng-service/VERSION (SITE)"
std::string upstreamUserAgent();

class Upstream final : public SongStore {
  public:
    static constexpr std::size_t maxAnswerBytes = 2 << 20;
    static constexpr std::size_t maxConcurrentRequests = 4;
    /// Search answers kept, by the bytes of their query and records.
    static constexpr std::size_t cachedAnswerBytes = 4 << 20;
    /// Tagged LRC (and plain lyrics) kept, by their bytes.
    static constexpr std::size_t cachedLyricsBytes = 32 << 20;
    /// Records listed by searches whose lyrics may be served.
    static constexpr std::size_t listedRecords = 4096;

    Upstream(UpstreamOptions options, std::function<void(const std::string&)> log);
    ~Upstream() override;
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    /// The database's records for a query (UTF-8) in its own order, from the cache or asked
    /// now; none on failure, or when it is not asked now (paused, or at the request cap).
    /// The records carry no lyrics: those stay in the cache for lrc().
    std::vector<UpstreamRecord> search(const std::string& query);
    /// The tagged LRC of a listed record with synced lyrics: kept from its search, else
    /// asked for (GET base/api/get/ID); nullopt for an id no search listed, or none.
    std::optional<std::string> lrc(std::int64_t id);

    /// The store's view: the records of search(query.normalised()) in which every word
    /// occurs in the title or the artist, ranked and sorted as the store's rule says.
    std::vector<FoundSong> search(const Query& query, std::size_t limit) override;
    /// A record a search listed; no request.
    std::optional<SongRecord> record(std::int64_t id) override;
    /// lrc(id), in UTF-8, with the plain lyrics where the database gave them.
    std::optional<SongLyrics> lyrics(std::int64_t id) override;

  private:
    using Clock = std::chrono::steady_clock;
    using Records = std::vector<UpstreamRecord>;
    struct Lyrics {
        std::string lrc;
        std::optional<std::string> plain;
    };
    struct Fetched;
    /// The answer each request in flight will give, by what it asks.
    template <class Key, class Value>
    using Flights = std::unordered_map<Key, std::shared_future<std::optional<Value>>>;

    Fetched fetch(const std::string& url);
    /// Asks (ask(unreachable), without the lock) unless a request for key is in flight: then
    /// its answer. keep(value) runs under the lock before the flight lands. nullopt when the
    /// request failed or was not made. lock is held on entry; on return, in either state.
    template <class Key, class Value, class Ask, class Keep>
    std::optional<Value> once(Flights<Key, Value>& flights, const Key& key,
                              std::unique_lock<std::mutex>& lock, Ask ask, Keep keep);
    bool mayAsk(bool& probe);
    void landed(bool probe, bool unreachable);
    void failed(const std::string& what, const std::string& why, bool unreachable);
    std::optional<Records> askSearch(const std::string& query, bool& unreachable);
    std::optional<UpstreamRecord> askRecord(std::int64_t id, bool& unreachable);
    static Lyrics lyricsOf(const UpstreamRecord& record);
    void keepRecord(const UpstreamRecord& record);
    void keepAnswer(const std::string& key, Records& records);
    std::optional<Lyrics> listedLyrics(std::int64_t id);

    const UpstreamOptions m_options;
    const std::function<void(const std::string&)> m_log;

    std::mutex m_mutex; // guards all below
    BoundedCache<std::string, Records> m_answers{cachedAnswerBytes};
    BoundedCache<std::int64_t, SongRecord> m_listed{listedRecords};
    BoundedCache<std::int64_t, Lyrics> m_lyrics{cachedLyricsBytes};
    Flights<std::string, Records> m_searching;
    Flights<std::int64_t, UpstreamRecord> m_fetching;
    std::size_t m_inFlight = 0;
    std::optional<Clock::time_point> m_pausedUntil; // set from a failure until an answer
    bool m_probing = false;                         // the one request after a pause runs
};

} // namespace yuesheng::service
