/*
 * Plays a lyrics site whose faults a test picks by query or by song. Songs added with addSong()
 * are listed by /lyric.so and served under /lrc/ by number; special query texts choose a page that
 * is slow, broken or endless, and other queries get a ranked search. Handlers run on server
 * threads, so songs and request counts sit behind m_mutex, and m_stopping ends responses that are
 * still pausing. LocalLyricService, at the end, instead runs the real service on a free port.
 */
#include "support/lyric_test_service.h"

#include "http/query_string.h"
#include "pages/lyric_pages.h"
#include "service/lyric_service.h"
#include "store/query.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>

namespace yuesheng::test {

namespace {

using namespace std::chrono_literals;
using service::PageEncoding;
using service::PageEntry;

constexpr std::size_t manyLinks = 10000;
// 100 MiB, 104,857,600 bytes.
constexpr std::size_t hugeLrcBytes = std::size_t{100} << 20;

// Sleeps in short steps so that a stopping service is not held up.
template <class StopFn> bool pause(std::chrono::milliseconds total, StopFn stopping) {
    // False means the service is stopping. Callers join it to the write with &&, so the write is
    // skipped and the content provider returns false, which ends the response.
    const auto until = std::chrono::steady_clock::now() + total;
    while (std::chrono::steady_clock::now() < until) {
        if (stopping())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return !stopping();
}

// One piece of a page that arrives over time: sent after a pause.
struct Piece {
    std::chrono::milliseconds pause;
    std::string text;
};

// Sends the pieces in turn with a Content-Length (of the pieces, or declaredLength when
// larger: then a blank follows every 250 ms and the response never completes).
template <class StopFn>
void setPacedPage(httplib::Response& res, std::vector<Piece> pieces, std::size_t declaredLength,
                  StopFn stopping) {
    std::size_t total = 0;
    for (const Piece& p : pieces)
        total += p.text.size();
    // httplib keeps the provider in a std::function, which copies its captures; sharing the pieces
    // spares copying their text. The position, next, lives in the provider itself, which ignores
    // the offset and counts on being called once per piece, in order.
    auto shared = std::make_shared<std::vector<Piece>>(std::move(pieces));
    res.set_content_provider(
        std::max(total, declaredLength), service::pageContentType(PageEncoding::Utf8),
        [shared, next = std::size_t{0}, stopping](std::size_t, std::size_t,
                                                  httplib::DataSink& sink) mutable {
            // Reached only with a declaredLength above the pieces' total, as httplib stops calling
            // once the declared length is sent.
            if (next == shared->size())
                return pause(std::chrono::milliseconds(250), stopping) && sink.write("\n", 1);
            const Piece& piece = (*shared)[next++];
            return pause(piece.pause, stopping) && sink.write(piece.text.data(), piece.text.size());
        });
}

void setPage(httplib::Response& res, const std::string& utf8Page) {
    res.set_content(utf8Page, service::pageContentType(PageEncoding::Utf8));
}

std::string pageTitle(const std::string& query) {
    return "歌词搜索 - " + query;
}

// Builds whole lines until the chunk reaches 64 KiB. The caller holds the line number, so that the
// stamps run on from one chunk to the next.
std::string hugeLrcChunk(std::size_t& line) {
    std::string chunk;
    chunk.reserve(70000);
    char stamp[32];
    while (chunk.size() < 65536) {
        const std::size_t cs = line * 10; // a line every 0.1 s
        std::snprintf(stamp, sizeof stamp, "[%02zu:%02zu.%02zu]", cs / 6000 % 100, cs / 100 % 60,
                      cs % 100);
        chunk += stamp;
        chunk += "长长的歌第" + std::to_string(line++) + "行\n";
    }
    return chunk;
}

} // namespace

// Routes go in before the server starts, since its thread reads them from then on.
LyricTestService::LyricTestService() {
    installRoutes();
    m_http.start();
}

// Set before the members are destroyed, so that handlers waiting in pause() give up within a step
// and do not hold up the server's shutdown.
LyricTestService::~LyricTestService() {
    m_stopping.store(true, std::memory_order_release);
}

// Returns the song's number counted from 1, the one lrcPath() takes: the first song is served at
// /lrc/1.lrc.
int LyricTestService::addSong(std::string title, std::string singer, std::string lrcBytes,
                              LrcFault fault) {
    std::lock_guard lock(m_mutex);
    m_songs.push_back({std::move(title), std::move(singer), std::move(lrcBytes), fault});
    return static_cast<int>(m_songs.size());
}

std::string LyricTestService::lrcPath(int n) {
    return "/lrc/" + std::to_string(n) + ".lrc";
}

// Counts go by path without the query string, so searches for different texts all add to
// "/lyric.so". A path not asked for yet gives 0.
int LyricTestService::requestCount(const std::string& path) const {
    std::lock_guard lock(m_mutex);
    const auto it = m_requests.find(path);
    return it == m_requests.end() ? 0 : it->second;
}

// Hands out a copy, so that a handler can work without the lock while a test adds songs.
std::vector<LyricTestService::Song> LyricTestService::songs() const {
    std::lock_guard lock(m_mutex);
    return m_songs;
}

void LyricTestService::installRoutes() {
    httplib::Server& server = m_http.server();

    // Runs before routing, so requests that end in a 404 are counted too. Unhandled lets the
    // routes below answer.
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        service::answerUncompressed(req);
        std::lock_guard lock(m_mutex);
        ++m_requests[req.path];
        return httplib::Server::HandlerResponse::Unhandled;
    });

    server.Get("/lyric.so", [this](const httplib::Request& req, httplib::Response& res) {
        const std::optional<std::string> query = service::http::queryParameter(req.target, "query");
        if (!query) {
            setPage(res, service::renderNothingFoundPage({}));
            return;
        }
        const std::vector<Song> all = songs();
        std::vector<PageEntry> every;
        // Entry i links to song i + 1, matching the numbers addSong() gave out.
        for (std::size_t i = 0; i < all.size(); ++i)
            every.push_back({all[i].title, all[i].singer, lrcPath(static_cast<int>(i + 1))});
        // Content providers run after this handler has returned, so stop captures this and none of
        // the handler's locals; they take their own copy of it.
        const auto stop = [this] { return stopping(); };
        const std::string title = pageTitle(*query);

        if (*query == titlesOnlyQuery) {
            for (PageEntry& e : every)
                e.lrcHref.clear();
            setPage(res, service::renderResultsPage(*query, every));
        } else if (*query == scriptErrorQuery) {
            // Two errors at different moments: the first script throws while the page is being
            // parsed, the second from a timer 150 ms later.
            const std::string script =
                "<script>null.boom();</script>\n"
                "<script>setTimeout(function () { undefinedFunction(); }, 150);</script>\n";
            setPage(res, service::pageStart(title, PageEncoding::Utf8, script) +
                             service::resultItems(every) + std::string(service::pageEnd));
        } else if (*query == slowQuery) {
            // The page's start goes out at once, then five notes 400 ms apart, and the results
            // after 6 × 400 = 2400 ms.
            std::vector<Piece> pieces{{0ms, service::pageStart(title, PageEncoding::Utf8)}};
            for (int i = 1; i <= 5; ++i)
                pieces.push_back({400ms, "<p>正在查找……" + std::to_string(i) + "</p>\n"});
            pieces.push_back({400ms, service::resultItems(every) + std::string(service::pageEnd)});
            setPacedPage(res, std::move(pieces), 0, stop);
        } else if (*query == drippingQuery) {
            const std::string page = service::renderResultsPage(*query, every);
            constexpr std::size_t pieceBytes = 64;
            // Spreads the page over about two seconds. 6400 bytes make 100 pieces with gaps of 20
            // ms, 1.98 s in all; above 2000 pieces the gap rounds down to 0. Pieces are cut by
            // bytes, so one may end inside a UTF-8 character.
            const std::size_t count = (page.size() + pieceBytes - 1) / pieceBytes;
            const auto gap = std::chrono::milliseconds(2000 / std::max<std::size_t>(count, 1));
            std::vector<Piece> pieces;
            for (std::size_t at = 0; at < page.size(); at += pieceBytes)
                pieces.push_back({at == 0 ? 0ms : gap, page.substr(at, pieceBytes)});
            setPacedPage(res, std::move(pieces), 0, stop);
        } else if (*query == pauseMidPairQuery) {
            const std::string page = service::renderResultsPage(*query, every);
            // Finds where the third lyrics link starts, or the last one when there are fewer: with
            // two songs the cut is before the second link. What precedes that link has then
            // arrived 1.5 s before the link itself. The ++at in the loop steps past the link just
            // found.
            std::size_t cut = std::string::npos;
            for (std::size_t n = 0, at = 0; n < 3; ++n, ++at) {
                at = page.find("<a class=\"lrc\"", at);
                if (at == std::string::npos)
                    break;
                cut = at;
            }
            if (cut == std::string::npos)
                cut = page.size();
            setPacedPage(res, {{0ms, page.substr(0, cut)}, {1500ms, page.substr(cut)}}, 0, stop);
        } else if (*query == titleFlipsQuery) {
            std::vector<Piece> pieces{{0ms, service::pageStart(title, PageEncoding::Utf8)}};
            // Eight title changes come 150 ms apart, the results follow at 9 × 150 = 1350 ms, and
            // four more changes run until 1950 ms, so the title changes both before and after the
            // results are there.
            int flips = 0;
            const auto flip = [&] {
                pieces.push_back({150ms, "<script>document.title = 'flip " +
                                             std::to_string(++flips) + "';</script>\n"});
            };
            for (int i = 0; i < 8; ++i)
                flip();
            pieces.push_back({150ms, service::resultItems(every)});
            for (int i = 0; i < 4; ++i)
                flip();
            pieces.push_back({0ms, std::string(service::pageEnd)});
            setPacedPage(res, std::move(pieces), 0, stop);
        } else if (*query == gbkQuery) {
            res.set_content(service::renderResultsPage(*query, every, PageEncoding::Gbk),
                            service::pageContentType(PageEncoding::Gbk));
        } else if (*query == manyLinksQuery) {
            std::string page = service::pageStart(title, PageEncoding::Utf8);
            // The filler links come before the songs' own, so the results are only reached after
            // 10,000 other links.
            for (std::size_t i = 0; i < manyLinks; ++i)
                page += "<a href=\"/filler/" + std::to_string(i) + "\">链接" + std::to_string(i) +
                        "</a>\n";
            page += service::resultItems(every);
            page += service::pageEnd;
            setPage(res, page);
        } else if (*query == neverFinishesQuery) {
            // Declares 1 GiB. Once the only piece is out, one newline every 250 ms keeps the
            // connection busy, about four bytes a second.
            setPacedPage(res,
                         {{0ms, service::pageStart(title, PageEncoding::Utf8) +
                                    service::resultItems(every)}},
                         std::size_t{1} << 30, stop);
        } else if (*query == cutOffQuery) {
            auto page = std::make_shared<std::string>(
                service::pageStart(title, PageEncoding::Utf8) + service::resultItems(every));
            // The cut lies 1500 bytes past the results, so all of them arrive. The loop then fills
            // the page to at least 4000 bytes beyond the cut, which makes the declared length
            // larger than what is sent.
            const std::size_t cut = page->size() + 1500;
            for (int i = 0; page->size() < cut + 4000; ++i)
                *page += "<p class=\"more\">更多的内容，第" + std::to_string(i) + "段。</p>\n";
            *page += service::pageEnd;
            res.set_content_provider(
                page->size(), service::pageContentType(PageEncoding::Utf8),
                [page, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    if (offset < cut)
                        sink.write(page->data() + offset, cut - offset);
                    // Returning false makes httplib drop the connection short of the
                    // Content-Length, which a client sees as a broken transfer.
                    return false;
                });
        } else if (*query == redirectLoopQuery) {
            // The routes /loop/a and /loop/b redirect to each other, so following them never
            // reaches a page.
            res.set_redirect("/loop/a");
        } else {
            const service::Query q(*query);
            std::vector<std::pair<service::MatchRank, PageEntry>> ranked;
            // Songs without a rank are left out. The entry is taken from every[i], so it keeps the
            // link with the song's own number whatever place it gets after sorting.
            for (std::size_t i = 0; i < all.size(); ++i) {
                const auto rank =
                    q.rank(service::foldedText(all[i].title), service::foldedText(all[i].singer));
                if (rank)
                    ranked.emplace_back(*rank, every[i]);
            }
            // Compares ranks alone; being stable, the sort keeps songs of equal rank in the order
            // they were added.
            std::stable_sort(ranked.begin(), ranked.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            std::vector<PageEntry> entries;
            for (auto& r : ranked)
                entries.push_back(std::move(r.second));
            setPage(res, service::renderResultsPage(*query, entries));
        }
    });

    server.Get("/loop/a", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop/b");
    });
    server.Get("/loop/b", [](const httplib::Request&, httplib::Response& res) {
        res.set_redirect("/loop/a");
    });

    server.Get(R"(/lrc/(\d+)\.lrc)", [this](const httplib::Request& req, httplib::Response& res) {
        const std::vector<Song> all = songs();
        const std::size_t n = std::stoul(req.matches[1].str());
        // Numbers count from 1, so 0 is turned away before n - 1 could wrap around.
        if (n == 0 || n > all.size() || all[n - 1].fault == LrcFault::NotFound) {
            res.status = 404;
            res.set_content("no such lyrics\n", "text/plain");
            return;
        }
        const Song& song = all[n - 1];
        const auto stop = [this] { return stopping(); };
        switch (song.fault) {
        case LrcFault::None:
        // NotFound was answered above; it stands here so that the switch names each fault.
        case LrcFault::NotFound:
            res.set_content(song.lrc, "text/plain");
            break;
        case LrcFault::CutOff: {
            // song belongs to a copy that ends with this handler, while the provider runs later,
            // so the provider shares ownership of its own body.
            auto body = std::make_shared<std::string>(song.lrc);
            res.set_content_provider(
                body->size(), "text/plain",
                [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // The full size is declared but half is sent: 1001 bytes of lyrics give a
                    // Content-Length of 1001 and 500 bytes before the connection ends.
                    const std::size_t half = body->size() / 2;
                    if (offset < half)
                        sink.write(body->data() + offset, half - offset);
                    return false;
                });
            break;
        }
        case LrcFault::Huge:
            // Chunked, so the client is told no length in advance. Chunks are made one at a time,
            // which keeps the 100 MiB out of memory; sent and line live in the provider between
            // calls.
            res.set_chunked_content_provider("text/plain",
                                             [sent = std::size_t{0}, line = std::size_t{0},
                                              stop](std::size_t, httplib::DataSink& sink) mutable {
                                                 if (stop())
                                                     return false;
                                                 const std::string chunk = hugeLrcChunk(line);
                                                 if (!sink.write(chunk.data(), chunk.size()))
                                                     return false;
                                                 sent += chunk.size();
                                                 // done() sends the closing chunk, so this answer
                                                 // ends properly, unlike the cut-off ones.
                                                 if (sent >= hugeLrcBytes)
                                                     sink.done();
                                                 return true;
                                             });
            break;
        case LrcFault::Slow:
        case LrcFault::Stalled: {
            auto body = std::make_shared<std::string>(song.lrc);
            const bool slow = song.fault == LrcFault::Slow;
            res.set_content_provider(
                body->size(), "text/plain",
                [body, slow, stop](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                    // Slow sends nothing of the body for slowLrcMs, then all of it in one write,
                    // which completes the response.
                    if (slow)
                        return pause(std::chrono::milliseconds(slowLrcMs), stop) &&
                               sink.write(body->data(), body->size());
                    // Stalled sends the first half at once: of 1000 bytes, 500 go out, and the
                    // next call comes with offset 500 and waits below.
                    if (offset == 0)
                        return sink.write(body->data(), body->size() / 2);
                    // Held until the client is gone (a write fails) or the service stops.
                    while (pause(250ms, stop))
                        if (!sink.is_writable())
                            return false;
                    return false;
                });
            break;
        }
        case LrcFault::Binary: {
            // The byte values 0 to 255 in turn, sixteen times over, with NUL bytes and sequences
            // that are not valid UTF-8.
            std::string bytes(4096, '\0');
            for (std::size_t i = 0; i < bytes.size(); ++i)
                bytes[i] = static_cast<char>(i % 256);
            res.set_content(bytes, "application/octet-stream");
            break;
        }
        }
    });
}

namespace {
// Gives the shorter constructor its options as one expression, as it delegates in its initialiser
// list and has no body to fill them in first.
service::ServiceOptions localOptions(const std::filesystem::path& folder,
                                     std::optional<service::UpstreamOptions> upstream) {
    service::ServiceOptions o;
    o.folder = folder;
    o.upstream = std::move(upstream);
    return o;
}
} // namespace

LocalLyricService::LocalLyricService(const std::filesystem::path& folder,
                                     std::optional<service::UpstreamOptions> upstream)
    : LocalLyricService(localOptions(folder, std::move(upstream)), service::logToStderr) {}

// The lambda runs at once, while m_http is being built, and calls m_service, so m_service has to
// be declared before m_http. Both get the same log.
LocalLyricService::LocalLyricService(const service::ServiceOptions& options,
                                     std::function<void(const std::string&)> log,
                                     service::http::ServerSettings settings)
    : m_service(options, log),
      m_http(
          [this] {
              service::http::Routes routes;
              m_service.addRoutes(routes);
              return routes;
          }(),
          std::move(settings), log) {
    // Port 0 lets the system choose a free port, which m_http.port() then reports; a result of 0
    // means that listening failed.
    if (m_http.listen("127.0.0.1", 0) == 0)
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
}

std::string LocalLyricService::host() const {
    return "127.0.0.1:" + std::to_string(m_http.port());
}

std::string LocalLyricService::url(const std::string& path) const {
    return "http://" + host() + path;
}

} // namespace yuesheng::test
