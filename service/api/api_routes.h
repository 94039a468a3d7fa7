#pragma once
// The public lyrics database's JSON API over the service's own stores, so that players and
// lyrics fetchers that let the user set that database's address find the user's library:
//   GET /api/search?q=WORDS  or  ?track_name=..[&artist_name=..][&album_name=..]
//   GET /api/get?track_name=..&artist_name=..[&album_name=..][&duration=SECONDS]
//       (also as /api/get-cached, the name older clients use)
//   GET /api/get/ID
//   POST /api/publish, /api/request-challenge, /api/flag: 403 ReadOnlyMirror, nothing
//       written (the stores are read-only while served)
//   OPTIONS /api/...: a CORS preflight, answered for the allowed origins only
// Every answer is JSON: one record, an array of records, or an error body (400, 403, 404,
// 405) with the fields every client reads (api_json.h). Lyrics are answered as the store
// holds them. Names are compared as the public server compares them (api_names.h).
//
// Cross-origin reads: by default none, since any web page the user visits could then read
// the user's own library from 127.0.0.1. Allowed origins (or "*") get the CORS headers on
// every answer and their preflights answered (api_access.cpp).
//
// Ids: a store's own ids are offset by its idBase, so that the ids of two stores never
// meet. The dump keeps the public database's own track ids (base 0); the folder's ids
// start at folderIdBase, above any track id that database will reach, and below 2^53, the
// largest integer every JSON reader holds exactly.
//
// Library-agnostic: a request target in, status and body out. Thread-safe as the stores are.
//
// The room api/ holds these routes, the JSON they write (api_json.h), the parameters they
// read (api_parameters.h) and the folding of names (api_names.h). It uses the
// store interface (store/), the query-string decoding of http/ and core; which store
// answers it learns from its ApiStore list.

#include "store/song_store.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service {

inline constexpr std::int64_t dumpIdBase = 0;
inline constexpr std::int64_t folderIdBase = 1'000'000'000'000'000; // 10^15

struct ApiStore {
    SongStore* store = nullptr;
    std::int64_t idBase = 0;
    /// The matches a lookup by name looks at (the query is "title singer", or the title);
    /// unset: search().
    std::function<std::vector<FoundSong>(const Query&)> byName;
};

struct ApiParameters;

struct ApiRequest {
    std::string_view method; ///< GET, HEAD, OPTIONS or POST
    std::string_view target; ///< "/api/...?..."
    std::string_view origin; ///< the Origin field; empty when none
    /// A preflight that asks to reach a private address (Access-Control-Request-Private-
    /// Network: true), as browsers ask of a public page before 127.0.0.1.
    bool privateNetwork = false;
};

struct ApiAnswer {
    int status = 200;
    std::string json;
    std::vector<std::pair<std::string, std::string>> headers; ///< besides the content type
};

inline constexpr std::string_view apiContentType = "application/json";

class ApiRoutes {
  public:
    /// Records of a search answer, at most.
    static constexpr std::size_t maxSearchRecords = 20;
    /// Matches a store is asked for, before the fields of a search by field narrow them.
    static constexpr std::size_t storeMatches = 100;
    /// A duration given to /api/get matches a record's within this many seconds.
    static constexpr double durationSlack = 2;

    /// The stores in the order their records are answered (the folder's, then the dump's);
    /// the origins whose pages may read the answers ("https://player.example", or "*" for
    /// any), ASCII case ignored.
    explicit ApiRoutes(std::vector<ApiStore> stores, std::vector<std::string> allowedOrigins = {});

    /// The answer to a request of a path under /api: 404 NotFound for a path that is none
    /// of the API's, 405 for a method it does not take there.
    ApiAnswer answer(const ApiRequest& request) const;
    /// The body of an error that the serving layer answers on an /api path itself (a
    /// request past a limit, a failure): 503 is ServerOverloaded with Retry-After.
    static ApiAnswer error(int status, std::string_view why);

  private:
    ApiAnswer read(std::string_view target) const;
    ApiAnswer preflight(const ApiRequest& request) const;
    /// What Access-Control-Allow-Origin says to origin: it, "*", or empty when not allowed.
    std::string allowedOrigin(std::string_view origin) const;
    ApiAnswer search(const ApiParameters& p) const;
    ApiAnswer get(const ApiParameters& p) const;
    ApiAnswer getById(std::int64_t id) const;

    std::vector<ApiStore> m_stores;
    std::vector<std::string> m_allowedOrigins; ///< lower case
    bool m_anyOrigin = false;                  ///< "*" among them
};

} // namespace yuesheng::service
