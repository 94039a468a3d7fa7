#include "service/lyric_service.h"

#include "api/api_json.h"
#include "api/api_routes.h"
#include "dump/dump_index.h"
#include "dump/dump_store.h"
#include "http/query_string.h"
#include "pages/lyric_pages.h"
#include "store/lrc_tags.h"
#include "upstream/upstream.h"

#include "core/gbk.h"

#include <algorithm>
#include <sched.h>
#include <set>

namespace yuesheng::service {

namespace {

namespace fs = std::filesystem;

http::Response page(std::string body) {
    http::Response r;
    r.contentType = pageContentType(PageEncoding::Utf8);
    r.body = std::move(body);
    return r;
}

http::Response apiResponse(ApiAnswer answer) {
    http::Response res;
    res.status = answer.status;
    res.contentType = apiContentType;
    res.headers = std::move(answer.headers);
    res.body = std::move(answer.json);
    return res;
}

// A store that cannot be read now: 503, and when to ask again (a file made again, a
// descriptor freed, a disk that takes writes again are a matter of seconds), never an
// answer that says less than the stores hold. In JSON under /api/.
constexpr int retryAfterSeconds = 5;

using Answer = http::Response (LyricService::*)(const http::Request&);

http::Handler unlessUnavailable(LyricService* service, Answer answer, bool api = false) {
    return [service, answer, api](const http::Request& req) {
        try {
            return (service->*answer)(req);
        } catch (const StoreUnavailable& e) {
            http::Response res = api ? apiResponse(ApiRoutes::error(503, e.what()))
                                     : http::Response::text(503, e.what());
            std::erase_if(res.headers, [](const auto& h) { return h.first == "Retry-After"; });
            res.headers.emplace_back("Retry-After", std::to_string(retryAfterSeconds));
            return res;
        }
    };
}

std::string homePage() {
    return pageStart("歌词搜索", PageEncoding::Utf8) +
           "<form action=\"/lyric.so\" method=\"get\"><input type=\"text\" name=\"query\"> "
           "<input type=\"submit\" value=\"搜索\"></form>\n" +
           std::string(pageEnd);
}

} // namespace

LyricService::LyricService(const ServiceOptions& options,
                           std::function<void(const std::string&)> log)
    : m_log(log ? std::move(log) : logToStderr), m_index(options.folder, m_log, options.index) {
    std::vector<ApiStore> apiStores{{&m_index, folderIdBase, {}}};
    if (options.database) {
        // Beside the folder's index when that has a place of its own.
        const auto beside = options.index.empty()
                                ? std::nullopt
                                : std::optional(fs::absolute(options.index).parent_path());
        try {
            m_dump = std::make_unique<DumpStore>(
                DumpStoreOptions{*options.database, dumpIndexPath(*options.database, beside)},
                m_log);
        } catch (const DumpIndexError& e) {
            // The folder is served all the same.
            m_log("not serving " + options.database->string() + ": " + e.what());
        }
    }
    if (DumpStore* dump = m_dump.get())
        apiStores.push_back({dump, dumpIdBase, [dump](const Query& q) {
                                 return dump->searchExact(q, ApiRoutes::storeMatches);
                             }});
    m_api = std::make_unique<ApiRoutes>(std::move(apiStores), options.allowOrigins);
    if (options.upstream)
        m_upstream = std::make_unique<Upstream>(*options.upstream, m_log);
}

LyricService::~LyricService() = default;

void LyricService::addRoutes(http::Routes& routes) {
    routes.get("/", [](const http::Request&) { return page(homePage()); });
    routes.get("/lyric.so", unlessUnavailable(this, &LyricService::answerSearch));
    // Only digits: the id is the index's own, so no path from the request reaches the disk.
    routes.get(R"(/lrc/(\d{1,9})\.lrc)", unlessUnavailable(this, &LyricService::answerLrc));
    routes.get(R"(/lrclib/(\d{1,18})\.lrc)",
               [this](const http::Request& req) { return answerUpstreamLrc(req); });
    routes.get(R"(/db/(\d{1,18})\.lrc)", unlessUnavailable(this, &LyricService::answerDumpLrc));
    // The API's reads, its preflights and its refusals to write; every error on its paths
    // in its own JSON, those of the serving layer too.
    constexpr const char* api = R"(/api(/.*)?)";
    for (const char* method : {"GET", "OPTIONS", "POST"})
        routes.add(method, api, unlessUnavailable(this, &LyricService::answerApi, true));
    routes.errors("/api", [](int status, std::string_view why) {
        return apiResponse(ApiRoutes::error(status, why));
    });
}

namespace {

// The cores the process may run on (taskset gives fewer than the machine has).
std::size_t usableCores() {
    cpu_set_t cores;
    CPU_ZERO(&cores);
    if (::sched_getaffinity(0, sizeof cores, &cores) != 0)
        return 2;
    return static_cast<std::size_t>(CPU_COUNT(&cores));
}

} // namespace

http::ServerSettings serverSettings(const ServiceOptions& options) {
    http::ServerSettings s;
    s.hostNames = options.hostNames;
    // Without the upstream no route waits on the network: each is answered on the thread
    // that read it, one such thread a core, rather than handed to another thread and back.
    // (No more than the dump's readers, for which a route would wait.)
    if (!options.upstream) {
        s.answerOnIoThreads = true;
        s.ioThreads = std::clamp<std::size_t>(usableCores(), 2, DumpStore::maxReaders);
    }
    return s;
}

http::Response LyricService::answerSearch(const http::Request& req) {
    http::Response res;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = pageContentType(PageEncoding::Utf8);
    const std::optional<std::string> text = http::queryParameter(req.target, "query");
    if (!text) {
        res.body = renderNothingFoundPage({});
        return res;
    }
    const Query query(*text);
    const std::set<std::string> distinct(query.words().begin(), query.words().end());
    std::vector<PageEntry> entries;
    if (distinct.size() <= maxQueryWords) {
        for (const SongMatch& m : m_index.search(query))
            entries.push_back(
                {m.song.title, m.song.singer, "/lrc/" + std::to_string(m.song.id) + ".lrc"});
        // The dump's after the folder's, the upstream's last; a record without synced
        // lyrics gets no LRC link.
        if (m_dump)
            for (FoundSong& f : m_dump->search(query, LyricIndex::maxMatches))
                entries.push_back(
                    {std::move(f.record.title), std::move(f.record.singer),
                     f.record.synced ? "/db/" + std::to_string(f.record.id) + ".lrc" : ""});
        if (m_upstream && !query.empty())
            for (const UpstreamRecord& r : m_upstream->search(*text))
                entries.push_back({r.title, r.artist,
                                   r.synced ? "/lrclib/" + std::to_string(r.id) + ".lrc" : ""});
    }
    res.body = renderResultsPage(*text, entries);
    return res;
}

http::Response LyricService::answerUpstreamLrc(const http::Request& req) {
    const std::optional<std::string> lrc =
        m_upstream ? m_upstream->lrc(std::stoll(req.matches[1])) : std::nullopt;
    if (!lrc)
        return http::Response::text(404, "no such lyrics");
    http::Response res;
    res.contentType = lrcContentType(Charset::Utf8);
    res.body = *lrc;
    return res;
}

http::Response LyricService::answerDumpLrc(const http::Request& req) {
    const std::int64_t id = std::stoll(req.matches[1]);
    // Its names and lyrics as one read.
    const std::optional<StoredSong> song =
        m_dump ? std::move(m_dump->songsOf({id}).front()) : std::nullopt;
    if (!song || !song->lyrics || song->lyrics->lrc.empty())
        return http::Response::text(404, "no such lyrics");
    // The program's LRC file: the dump's text under tags made from the track's fields (the
    // API answers the text as stored).
    const SongRecord& record = song->record;
    http::Response res;
    res.contentType = lrcContentType(Charset::Utf8);
    res.body = taggedLrc(record.title, record.singer, record.album, song->lyrics->lrc);
    return res;
}

http::Response LyricService::answerApi(const http::Request& req) {
    return apiResponse(m_api->answer(
        {req.method, req.target, req.header("Origin"),
         equalsAsciiFolded(req.header("Access-Control-Request-Private-Network"), "true")}));
}

http::Response LyricService::answerLrc(const http::Request& req) {
    std::optional<StoredLrc> lrc = m_index.lrc(std::stoi(req.matches[1]));
    if (!lrc)
        return http::Response::text(404, "no such lyrics");
    http::Response res;
    res.headers.emplace_back("Cache-Control", "no-store");
    res.contentType = lrcContentType(lrc->charset);
    res.body = std::move(lrc->bytes);
    return res;
}

} // namespace yuesheng::service
