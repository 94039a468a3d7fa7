#include "upstream/upstream.h"

#include "core/search.h"
#include "store/query.h"

#include <curl/curl.h>

#include <algorithm>
#include <tuple>

namespace yuesheng::service {

namespace {

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// What an answer costs in the cache, roughly: its strings and the records that hold them.
std::size_t footprint(const std::string& query, const std::vector<UpstreamRecord>& records) {
    std::size_t bytes = query.size() + sizeof records;
    for (const UpstreamRecord& r : records)
        bytes += sizeof r + r.title.size() + r.artist.size() + r.album.size();
    return bytes;
}

// The failures of a database that cannot be reached now: asking again at once would cost
// the same wait.
bool isUnreachable(CURLcode rc) {
    return rc == CURLE_OPERATION_TIMEDOUT || rc == CURLE_COULDNT_CONNECT ||
           rc == CURLE_COULDNT_RESOLVE_HOST || rc == CURLE_COULDNT_RESOLVE_PROXY;
}

std::string duration(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? std::to_string(d.count() / 1000) + " s"
                                 : std::to_string(d.count()) + " ms";
}

} // namespace

std::string upstreamUserAgent() {
    return std::string("yuesheng-service/") + YUESHENG_VERSION + " (" +
           std::string(defaultSiteUrl()) + ")";
}

struct Upstream::Fetched {
    std::optional<std::string> body; ///< set when the answer came whole with status 200
    std::string why;
    bool unreachable = false; ///< timed out, refused, or its name did not resolve
};

Upstream::Upstream(UpstreamOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)) {
    // Reference-counted, and thread-safe in this libcurl; done here, before any request.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Upstream::~Upstream() {
    curl_global_cleanup();
}

Upstream::Fetched Upstream::fetch(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {std::nullopt, "cannot start a transfer"};
    std::string body;
    const auto write = +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* b = static_cast<std::string*>(user);
        if (b->size() + n > maxAnswerBytes)
            return 0; // ends the transfer with CURLE_WRITE_ERROR
        b->append(data, n);
        return n;
    };
    const std::string agent = upstreamUserAgent();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(m_options.connectTimeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(m_options.totalTimeout.count()));
    curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 3L);
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    // Refused before the body when the length is announced; the write callback bounds the
    // rest, after decompression.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(maxAnswerBytes));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    const CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_WRITE_ERROR || rc == CURLE_FILESIZE_EXCEEDED)
        return {std::nullopt,
                "the answer is larger than " + std::to_string(maxAnswerBytes >> 20) + " MiB"};
    if (rc != CURLE_OK)
        return {std::nullopt, curl_easy_strerror(rc), isUnreachable(rc)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200)
        return {std::nullopt, "answered HTTP " + std::to_string(status)};
    return {std::move(body), {}};
}

bool Upstream::mayAsk(bool& probe) {
    if (m_inFlight >= maxConcurrentRequests)
        return false;
    if (m_pausedUntil) {
        if (m_probing || Clock::now() < *m_pausedUntil)
            return false;
        m_probing = probe = true;
    }
    ++m_inFlight;
    return true;
}

void Upstream::landed(bool probe, bool unreachable) {
    --m_inFlight;
    if (probe)
        m_probing = false;
    if (unreachable)
        m_pausedUntil = Clock::now() + m_options.unreachablePause;
    else if (probe)
        m_pausedUntil.reset(); // it answered: reachable again
}

template <class Key, class Value, class Ask, class Keep>
std::optional<Value> Upstream::once(Flights<Key, Value>& flights, const Key& key,
                                    std::unique_lock<std::mutex>& lock, Ask ask, Keep keep) {
    if (const auto it = flights.find(key); it != flights.end()) {
        const std::shared_future<std::optional<Value>> answer = it->second;
        lock.unlock();
        return answer.get(); // within the asker's time limits
    }
    bool probe = false;
    if (!mayAsk(probe))
        return std::nullopt;
    std::promise<std::optional<Value>> promise;
    flights.emplace(key, promise.get_future().share());
    lock.unlock();
    bool unreachable = false;
    try {
        std::optional<Value> value = ask(unreachable);
        lock.lock();
        // Kept before the flight lands, so that a caller after it finds the cache.
        if (value)
            keep(*value);
        flights.erase(key);
        landed(probe, unreachable);
        promise.set_value(value);
        return value;
    } catch (...) {
        if (!lock.owns_lock())
            lock.lock();
        if (flights.erase(key))
            landed(probe, unreachable);
        promise.set_exception(std::current_exception());
        throw;
    }
}

void Upstream::failed(const std::string& what, const std::string& why, bool unreachable) {
    m_log("upstream " + m_options.baseUrl + " gave " + what + ": " + why +
          (unreachable ? "; not asked again for " + duration(m_options.unreachablePause) : ""));
}

std::optional<Upstream::Records> Upstream::askSearch(const std::string& query, bool& unreachable) {
    std::unique_ptr<char, decltype(&curl_free)> q(
        curl_easy_escape(nullptr, query.data(), static_cast<int>(query.size())), curl_free);
    const Fetched fetched = fetch(m_options.baseUrl + "/api/search?q=" + (q ? q.get() : ""));
    unreachable = fetched.unreachable;
    std::string why = fetched.why;
    std::optional<Records> records;
    if (fetched.body)
        records = parseSearchAnswer(*fetched.body, why);
    if (!records) {
        // One line per failure: a query's own line breaks (%0A) must not forge others.
        std::string shown = query;
        std::ranges::replace_if(
            shown, [](unsigned char c) { return c < 0x20 || c == 0x7F; }, ' ');
        failed("no answer for \"" + shown + "\"", why, unreachable);
    }
    return records;
}

std::optional<UpstreamRecord> Upstream::askRecord(std::int64_t id, bool& unreachable) {
    const Fetched fetched = fetch(m_options.baseUrl + "/api/get/" + std::to_string(id));
    unreachable = fetched.unreachable;
    std::string why = fetched.why;
    std::optional<UpstreamRecord> record;
    if (fetched.body)
        record = parseRecord(*fetched.body, why);
    if (record && record->id != id) {
        why = "the answer is another record";
        record.reset();
    }
    if (!record)
        failed("no record " + std::to_string(id), why, unreachable);
    return record;
}

Upstream::Lyrics Upstream::lyricsOf(const UpstreamRecord& record) {
    return {taggedLrc(record), record.plainLyrics};
}

void Upstream::keepRecord(const UpstreamRecord& record) {
    m_listed.put(record.id, songRecord(record), 1);
    if (!record.synced)
        return;
    Lyrics lyrics = lyricsOf(record);
    const std::size_t cost =
        sizeof lyrics + lyrics.lrc.size() + (lyrics.plain ? lyrics.plain->size() : 0);
    m_lyrics.put(record.id, std::move(lyrics), cost);
}

void Upstream::keepAnswer(const std::string& key, Records& records) {
    for (UpstreamRecord& r : records) {
        keepRecord(r);
        r.syncedLyrics.clear();
        r.plainLyrics.reset();
    }
    m_answers.put(key, records, footprint(key, records));
}

std::vector<UpstreamRecord> Upstream::search(const std::string& query) {
    const std::string key = Query(query).normalised();
    if (key.empty())
        return {};
    std::unique_lock lock(m_mutex);
    if (const Records* kept = m_answers.find(key)) {
        // Listed again: their links must serve, however many were listed since.
        for (const UpstreamRecord& r : *kept)
            if (!m_listed.find(r.id))
                m_listed.put(r.id, songRecord(r), 1);
        return *kept;
    }
    return once(
               m_searching, key, lock,
               [&](bool& unreachable) { return askSearch(query, unreachable); },
               [&](Records& records) { keepAnswer(key, records); })
        .value_or(Records{});
}

std::optional<Upstream::Lyrics> Upstream::listedLyrics(std::int64_t id) {
    std::unique_lock lock(m_mutex);
    const SongRecord* listed = m_listed.find(id);
    if (!listed || !listed->synced)
        return std::nullopt;
    if (const Lyrics* kept = m_lyrics.find(id))
        return *kept;
    // Listed, and pushed out of the cache since: ask for this one record.
    const std::optional<UpstreamRecord> record = once(
        m_fetching, id, lock, [&](bool& unreachable) { return askRecord(id, unreachable); },
        [&](UpstreamRecord& r) { keepRecord(r); });
    if (!record || !record->synced)
        return std::nullopt;
    return lyricsOf(*record);
}

std::optional<std::string> Upstream::lrc(std::int64_t id) {
    std::optional<Lyrics> lyrics = listedLyrics(id);
    if (!lyrics)
        return std::nullopt;
    return std::move(lyrics->lrc);
}

std::vector<FoundSong> Upstream::search(const Query& query, std::size_t limit) {
    if (query.empty())
        return {};
    std::vector<FoundSong> found;
    for (const UpstreamRecord& r : search(query.normalised()))
        if (const auto rank = query.rank(foldedText(r.title), foldedText(r.artist)))
            found.push_back({songRecord(r), *rank});
    std::ranges::stable_sort(found, [](const FoundSong& a, const FoundSong& b) {
        return std::tie(a.rank, a.record.title, a.record.singer) <
               std::tie(b.rank, b.record.title, b.record.singer);
    });
    if (found.size() > limit)
        found.resize(limit);
    return found;
}

std::optional<SongRecord> Upstream::record(std::int64_t id) {
    std::lock_guard lock(m_mutex);
    const SongRecord* listed = m_listed.find(id);
    return listed ? std::optional<SongRecord>(*listed) : std::nullopt;
}

std::optional<SongLyrics> Upstream::lyrics(std::int64_t id) {
    std::optional<Lyrics> lyrics = listedLyrics(id);
    if (!lyrics)
        return std::nullopt;
    return SongLyrics{std::move(lyrics->lrc), Charset::Utf8, std::move(lyrics->plain)};
}

} // namespace yuesheng::service
