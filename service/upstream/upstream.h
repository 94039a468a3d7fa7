#pragma once
// A public lyrics database (the LRCLIB API) asked after the folder: GET
// base/api/search?q=QUERY over libcurl, with the time limits of UpstreamOptions. Answers,
// the records they listed and the LRC of each are kept in memory, within byte bounds, so
// that the download of a listed result does not ask the database again.
//
// Bounded in what it asks and in what it holds:
// - one request per distinct query (or record) in flight: a second caller waits for the
//   first one's answer, and so do at most maxWaiting callers in all; one more gives
//   nothing at once, so that a slow database holds no more than a few request threads;
// - at most maxConcurrentRequests requests in flight; a search (or a fetch) beyond them is
//   not made: it gives nothing at once, the folder's results come without it;
// - after a timeout, a refused connection or a name that does not resolve, the database is
//   not asked for options.unreachablePause; then one request tries it again, and the
//   others are not asked until it has answered (flights.h);
// - answers are read up to maxAnswerBytes, by the bounds of upstream_answer.h;
// - lyrics are served only for records a search listed (the last listedRecords of them),
//   from the cache or by one fetch; no id from a request reaches the database otherwise.
//
// A query is asked as typed and, when its simplified and traditional Chinese forms differ,
// in the other form as well, on a thread of its own meanwhile (queryForms); each form is a
// request of its own within the bounds above, and their answers are merged.
//
// Thread-safe. Failures give no records and one line to the log; only an unreachable
// database is remembered (the pause), so an HTTP error or broken JSON is asked again.
//
// The room upstream/ holds this client, its options (upstream_options.h), the bounds of
// its requests (flights.h) and its answer reader (upstream_answer.h). It uses store/ and core.

#include "store/bounded_cache.h"
#include "store/song_store.h"
#include "upstream/flights.h"
#include "upstream/upstream_answer.h"
#include "upstream/upstream_options.h"

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service {

/// "yuesheng-service/VERSION (SITE)"
std::string upstreamUserAgent();

/// The forms a query is asked in: as typed, then, when its simplified and traditional
/// forms differ, the other one (the traditional form of a simplified query, else the
/// simplified form).
std::vector<std::string> queryForms(const std::string& typed);

class Upstream final : public SongStore {
  public:
    static constexpr std::size_t maxAnswerBytes = 2 << 20;
    static constexpr std::size_t maxConcurrentRequests = 4;
    /// Callers waiting at once for a request another one made.
    static constexpr std::size_t maxWaiting = 8;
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
    /// now, in each of its forms (queryForms): those of the first, then those of the other
    /// that the first has not; none on failure, or when it is not asked now (paused, or at
    /// a cap). The records carry no lyrics: those stay in the cache for lrc().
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
    using Records = std::vector<UpstreamRecord>;
    struct Lyrics {
        std::string lrc;
        std::optional<std::string> plain;
    };
    struct Fetched;

    Fetched fetch(const std::string& url);
    void failed(const std::string& what, const std::string& why, bool unreachable);
    std::optional<Records> askSearch(const std::string& query, bool& unreachable);
    std::optional<UpstreamRecord> askRecord(std::int64_t id, bool& unreachable);
    /// A kept answer, its records listed again; under the lock.
    const Records* kept(const std::string& key);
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
    RequestBounds m_bounds;
    Flights<std::string, Records> m_searching;
    Flights<std::int64_t, UpstreamRecord> m_fetching;
};

} // namespace yuesheng::service
