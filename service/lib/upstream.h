#pragma once
// A public lyrics database (the LRCLIB API) asked after the folder: GET
// base/api/search?q=QUERY over libcurl, with the time limits of UpstreamOptions. Answers
// and the LRC of each record they list are kept in memory, within bounds, so that the
// download of a listed result does not ask the database again.
//
// Thread-safe. Failures (refused, timed out, an HTTP error, broken JSON) give no records
// and one line to the log; they are not cached, so the next search asks again.

#include "lib/service_options.h"

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace yuesheng::service {

struct UpstreamRecord {
    std::int64_t id = 0;
    std::string title, artist, album; ///< UTF-8
    bool synced = false;              ///< has synced lyrics (of at most maxLrcBytes)
    std::string syncedLyrics;         ///< as parsed; search() answers leave it empty
};

/// The records of a search answer (a JSON array of objects with id, trackName, artistName,
/// albumName, syncedLyrics); entries without an id or a track name are passed over, and
/// synced lyrics over maxLrcBytes count as none. nullopt (why set) when it is no such array.
std::optional<std::vector<UpstreamRecord>> parseSearchAnswer(std::string_view json,
                                                             std::string& why);
/// One record of GET /api/get/ID, the same fields.
std::optional<UpstreamRecord> parseRecord(std::string_view json, std::string& why);

/// The record's synced lyrics with [ti:], [ar:] and [al:] tags from its fields on top.
std::string taggedLrc(const UpstreamRecord& record);

/// "yuesheng-service/VERSION (SITE)"
std::string upstreamUserAgent();

class Upstream {
  public:
    static constexpr std::size_t maxAnswerBytes = 8 << 20;
    static constexpr std::size_t maxLrcBytes = 512 << 10;
    static constexpr std::size_t maxRecords = 20;
    static constexpr std::size_t cachedQueries = 256;
    static constexpr std::size_t cachedLrcBytes = 32 << 20;

    Upstream(UpstreamOptions options, std::function<void(const std::string&)> log);
    ~Upstream();
    Upstream(const Upstream&) = delete;
    Upstream& operator=(const Upstream&) = delete;

    /// The records for a query (UTF-8), from the cache or asked now; none on failure. The
    /// lyrics themselves stay in the cache for lrc().
    std::vector<UpstreamRecord> search(const std::string& query);
    /// The tagged LRC of a record with synced lyrics: kept from its search, else asked for
    /// (GET base/api/get/ID); nullopt when there is none.
    std::optional<std::string> lrc(std::int64_t id);

  private:
    struct Fetched;
    Fetched fetch(const std::string& url);
    void keepLrc(const UpstreamRecord& record);

    const UpstreamOptions m_options;
    const std::function<void(const std::string&)> m_log;

    std::mutex m_mutex; // guards the caches below
    using Records = std::vector<UpstreamRecord>;
    std::list<std::pair<std::string, Records>> m_queries; // most recent first
    std::unordered_map<std::string, decltype(m_queries)::iterator> m_queryIndex;
    std::list<std::pair<std::int64_t, std::string>> m_lrcs; // most recent first
    std::unordered_map<std::int64_t, decltype(m_lrcs)::iterator> m_lrcIndex;
    std::size_t m_lrcBytes = 0;
};

} // namespace yuesheng::service
