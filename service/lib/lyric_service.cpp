/*
 * Answers HTTP requests for song lyrics from up to three sources: a folder index that is always
 * present, an optional dump and an optional upstream service. The constructor builds them in that
 * order and gives the first two to the JSON API. install() then puts limits, hooks and routes on
 * an httplib server, and bind() opens the port, using the socket that install()'s socket callback
 * recorded, so install() has to come first. A search page lists links whose path prefix tells the
 * source, and the route for that prefix turns the id in the link back into an LRC file.
 */
#include "lib/lyric_service.h"

#include "lib/api_routes.h"
#include "lib/dump_index.h"
#include "lib/dump_store.h"
#include "lib/lyric_pages.h"
#include "lib/upstream.h"

#include <iostream>
#include <set>
#include <sys/socket.h>

namespace yuesheng::service {

namespace {

namespace fs = std::filesystem;

// One write per line, so that lines from request threads do not interleave.
void logToStderr(const std::string& line) {
    std::cerr << ("yuesheng-service: " + line + '\n') << std::flush;
}

void setText(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

std::string homePage() {
    return pageStart("歌词搜索", PageEncoding::Utf8) +
           "<form action=\"/lyric.so\" method=\"get\"><input type=\"text\" name=\"query\"> "
           "<input type=\"submit\" value=\"搜索\"></form>\n" +
           std::string(pageEnd);
}

} // namespace

void answerUncompressed(const httplib::Request& req) {
    // httplib keeps headers in a multimap that ignores case, so this removes each field of that
    // name, however it is spelled.
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

// Members are built in the order the class declares them, so m_log is ready when m_index takes it.
// The parameter log may have been moved from by then: the body has to use m_log.
LyricService::LyricService(const ServiceOptions& options,
                           std::function<void(const std::string&)> log)
    : m_log(log ? std::move(log) : logToStderr), m_index(options.folder, m_log, options.index) {
    // The API holds a bare pointer to m_index. That works because the service cannot be copied or
    // moved, and because m_api is declared after the stores and so destroyed before them.
    std::vector<ApiStore> apiStores{{&m_index, folderIdBase, {}}};
    if (options.database) {
        // Beside the folder's index when that has a place of its own.
        const auto beside = options.index.empty()
                                ? std::nullopt
                                : std::optional(fs::absolute(options.index).parent_path());
        // An exception from the store leaves the constructor, so no service comes up without a
        // dump that was asked for.
        m_dump = std::make_unique<DumpStore>(
            DumpStoreOptions{*options.database, dumpIndexPath(*options.database, beside)},
            m_log);
        // The lambda keeps this bare pointer; m_dump goes on owning the store and outlives m_api,
        // which holds the lambda.
        DumpStore* dump = m_dump.get();
        apiStores.push_back({dump, dumpIdBase, [dump](const Query& q) {
                                 return dump->searchExact(q, ApiRoutes::storeMatches);
                             }});
    }
    m_api = std::make_unique<ApiRoutes>(std::move(apiStores));
    if (options.upstream)
        m_upstream = std::make_unique<Upstream>(*options.upstream, m_log);
}

// Defaulted here and not in the header, where ApiRoutes, DumpStore and Upstream are only declared:
// unique_ptr needs the complete types to delete them.
LyricService::~LyricService() = default;

void LyricService::install(httplib::Server& server) {
    server.set_payload_max_length(maxBodyBytes);
    server.set_read_timeout(std::chrono::seconds(5));
    server.set_write_timeout(std::chrono::seconds(5));
    // An open connection occupies a worker thread, so an idle client gives its thread back after 5
    // seconds and a busy one after 100 requests.
    server.set_keep_alive_timeout(5);
    server.set_keep_alive_max_count(100);
    // Two writes per answer (head, body): without this, Nagle and delayed ACKs add 40 ms.
    server.set_tcp_nodelay(true);
    // httplib gives each connection a thread for its life: keep-alive clients are many.
    server.new_task_queue = [] { return new httplib::ThreadPool(workerThreads); };
    // httplib's own options add SO_REUSEPORT, which would let a second service share the
    // port unnoticed. The socket is remembered to lengthen its listen queue after bind.
    server.set_socket_options([this](socket_t sock) {
        // Lets a restarted service bind while connections of the previous run still linger on the
        // port.
        const int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        int none = -1;
        // Stores the socket only while the field still holds -1, the value bind() puts back before
        // each attempt; later sockets leave it unchanged.
        m_listenSocket.compare_exchange_strong(none, sock);
    });

    server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
        answerUncompressed(req);
        // Counted after Accept-Encoding is gone: 64 fields left in the map pass, 65 are refused.
        if (req.headers.size() > maxHeaders) {
            setText(res, 431, "too many header fields");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // HEAD is let through because httplib runs the Get handlers for it too and leaves out the
        // body.
        if (req.method != "GET" && req.method != "HEAD") {
            setText(res, 405, "only GET is served");
            res.set_header("Allow", "GET, HEAD");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_exception_handler(
        [this](const httplib::Request&, httplib::Response& res, std::exception_ptr e) {
            try {
                // Rethrowing is how the type behind the pointer is found. The exception's text
                // goes to the log only; the client gets a fixed sentence.
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                m_log(std::string("request failed: ") + ex.what());
            } catch (...) {
                m_log("request failed");
            }
            setText(res, 500, "internal error");
        });

    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content(homePage(), pageContentType(PageEncoding::Utf8));
    });
    server.Get("/lyric.so", [this](const httplib::Request& req, httplib::Response& res) {
        answerSearch(req, res);
    });
    // Only digits: the id is the index's own, so no path from the request reaches the disk.
    server.Get(R"(/lrc/(\d{1,9})\.lrc)", [this](const httplib::Request& req,
                                                httplib::Response& res) { answerLrc(req, res); });
    // Eighteen digits stay below the 64-bit limit of about 9.2e18, so std::stoll in the handlers
    // cannot overflow; the same holds for /db/ below.
    server.Get(R"(/lrclib/(\d{1,18})\.lrc)",
               [this](const httplib::Request& req, httplib::Response& res) {
                   answerUpstreamLrc(req, res);
               });
    server.Get(R"(/db/(\d{1,18})\.lrc)", [this](const httplib::Request& req,
                                              httplib::Response& res) { answerDumpLrc(req, res); });
    server.Get(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) {
        answerApi(req, res);
    });
    // httplib also calls this for error statuses that a handler set itself, so a body already
    // written, such as the API's JSON, must be kept.
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty())
            setText(res, res.status, res.status == 404 ? "not found" : "bad request");
    });
}

int LyricService::bind(httplib::Server& server, const std::string& address, int port) {
    // Forgets the socket of an earlier attempt, so that listen() below is not called on a stale
    // descriptor.
    m_listenSocket = -1;
    if (port == 0)
        port = server.bind_to_any_port(address);
    else if (!server.bind_to_port(address, port))
        port = 0;
    // The library listens with a queue of 5: a crowd of clients connecting at once would
    // see dropped handshakes and one-second retries. A second listen() lengthens it.
    if (port > 0 && m_listenSocket >= 0)
        ::listen(m_listenSocket, SOMAXCONN);
    return port;
}

void LyricService::answerSearch(const httplib::Request& req, httplib::Response& res) {
    res.set_header("Cache-Control", "no-store");
    const std::optional<std::string> text = queryParameter(req.target, "query");
    // No value means broken percent-encoding or invalid UTF-8. A missing parameter is different:
    // it gives an empty text and goes on to the results page.
    if (!text) {
        res.set_content(renderNothingFoundPage({}), pageContentType(PageEncoding::Utf8));
        return;
    }
    const Query query(*text);
    const std::set<std::string> distinct(query.words().begin(), query.words().end());
    std::vector<PageEntry> entries;
    // With 33 different words no source is asked and the page is rendered without entries. Repeats
    // do not count: "la La la" is one word.
    if (distinct.size() <= maxQueryWords) {
        for (const SongMatch& m : m_index.search(query))
            entries.push_back(
                {m.song.title, m.song.singer, "/lrc/" + std::to_string(m.song.id) + ".lrc"});
        // The dump's after the folder's, the upstream's last; a record without synced
        // lyrics gets no LRC link.
        if (m_dump)
            for (const FoundSong& f : m_dump->search(query, LyricIndex::maxMatches))
                entries.push_back(
                    {f.record.title, f.record.singer,
                     f.record.synced ? "/db/" + std::to_string(f.record.id) + ".lrc" : ""});
        // The upstream gets the text as typed and derives its own cache key from it.
        if (m_upstream && !query.empty())
            for (const UpstreamRecord& r : m_upstream->search(*text))
                entries.push_back({r.title, r.artist,
                                   r.synced ? "/lrclib/" + std::to_string(r.id) + ".lrc" : ""});
    }
    res.set_content(renderResultsPage(*text, entries), pageContentType(PageEncoding::Utf8));
}

void LyricService::answerUpstreamLrc(const httplib::Request& req, httplib::Response& res) {
    const std::optional<std::string> lrc =
        m_upstream ? m_upstream->lrc(std::stoll(req.matches[1].str())) : std::nullopt;
    // No upstream configured, a failed fetch and a record without synced lyrics all end in this
    // same 404.
    if (!lrc) {
        setText(res, 404, "no such lyrics");
        return;
    }
    res.set_content(*lrc, lrcContentType(Charset::Utf8));
}

void LyricService::answerDumpLrc(const httplib::Request& req, httplib::Response& res) {
    const std::optional<SongLyrics> lyrics =
        m_dump ? m_dump->lyrics(std::stoll(req.matches[1].str())) : std::nullopt;
    if (!lyrics) {
        setText(res, 404, "no such lyrics");
        return;
    }
    res.set_content(lyrics->lrc, lrcContentType(lyrics->charset));
}

void LyricService::answerApi(const httplib::Request& req, httplib::Response& res) {
    std::optional<ApiAnswer> answer = m_api->answer(req.target);
    // The /api/ route catches all paths below it, so unknown ones arrive here and are refused in
    // JSON like the API's other answers.
    if (!answer)
        answer = ApiAnswer{404, R"({"code":404,"name":"NotFound","message":"No such route"})"};
    res.status = answer->status;
    res.set_content(answer->json, std::string(apiContentType));
}

void LyricService::answerLrc(const httplib::Request& req, httplib::Response& res) {
    // The route admits at most nine digits, and 999999999 fits a 32-bit int, so std::stoi cannot
    // throw here.
    const std::optional<StoredLrc> lrc = m_index.lrc(std::stoi(req.matches[1].str()));
    if (!lrc) {
        setText(res, 404, "no such lyrics");
        return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(lrc->bytes, lrcContentType(lrc->charset));
}

} // namespace yuesheng::service
