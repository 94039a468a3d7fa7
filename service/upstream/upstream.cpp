#include "upstream/upstream.h"

#include "core/gbk.h"
#include "core/search.h"
#include "store/query.h"
#include "store/text_forms.h"

#include <curl/curl.h>

#include <algorithm>
#include <future>
#include <system_error>
#include <tuple>
#include <unordered_set>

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
    : m_options(std::move(options)), m_log(std::move(log)),
      m_bounds(maxConcurrentRequests, maxWaiting, m_options.unreachablePause) {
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

std::vector<std::string> queryForms(const std::string& typed) {
    const std::string simplified = simplifiedChinese(typed);
    const std::string traditional = traditionalChinese(typed);
    if (simplified == traditional)
        return {typed};
    return {typed, typed == simplified ? traditional : simplified};
}

const Upstream::Records* Upstream::kept(const std::string& key) {
    const Records* records = m_answers.find(key);
    if (records)
        // Listed again: their links must serve, however many were listed since.
        for (const UpstreamRecord& r : *records)
            if (!m_listed.find(r.id))
                m_listed.put(r.id, songRecord(r), 1);
    return records;
}

namespace {

// What an answer is kept by: the form as sent, ASCII case and blanks aside. Not the
// folding of matching, which would take the two scripts of a query for one.
std::string answerKey(const std::string& form) {
    return form.size() > Query::maxTextBytes ? std::string()
                                             : normaliseBlanks(asciiLowerBytes(form));
}

void appendNew(std::vector<UpstreamRecord>& into, const std::vector<UpstreamRecord>& more) {
    std::unordered_set<std::int64_t> ids;
    for (const UpstreamRecord& r : into)
        ids.insert(r.id);
    for (const UpstreamRecord& r : more)
        if (ids.insert(r.id).second)
            into.push_back(r);
}

} // namespace

std::vector<UpstreamRecord> Upstream::search(const std::string& query) {
    const std::vector<std::string> forms = queryForms(query);
    std::vector<std::string> keys;
    std::vector<Records> answers(forms.size());
    std::vector<Flights<std::string, Records>::Part> parts(forms.size());
    {
        // Both forms join at once, the one as typed first: at the cap, it is asked.
        std::lock_guard lock(m_mutex);
        for (std::size_t i = 0; i < forms.size(); ++i) {
            keys.push_back(answerKey(forms[i]));
            if (keys[i].empty())
                continue;
            if (const Records* records = kept(keys[i]))
                answers[i] = *records;
            else
                parts[i] = m_searching.join(m_bounds, keys[i]);
        }
    }
    using Role = Flights<std::string, Records>::Part::Role;
    const auto complete = [&](std::size_t i) {
        if (parts[i].role == Role::TurnedAway)
            return; // kept, or not asked now
        answers[i] = m_searching
                         .complete(
                             m_mutex, m_bounds, keys[i], parts[i],
                             [&](bool& unreachable) { return askSearch(forms[i], unreachable); },
                             [&](Records& records) { keepAnswer(keys[i], records); })
                         .value_or(Records{});
    };
    // The other form meanwhile, on a thread of its own: the answer takes the slower of the
    // two requests, not both one after the other. A part that asks must be completed.
    std::future<void> other;
    bool otherLeft = forms.size() > 1 && parts[1].role != Role::TurnedAway;
    if (otherLeft) {
        try {
            other = std::async(std::launch::async, complete, 1);
            otherLeft = false;
        } catch (const std::system_error&) {
            // No thread to be had now: after the first.
        }
    }
    try {
        complete(0);
    } catch (...) {
        if (otherLeft)
            complete(1);
        throw;
    }
    if (other.valid())
        other.get();
    if (otherLeft)
        complete(1);
    for (std::size_t i = 1; i < answers.size(); ++i)
        appendNew(answers[0], answers[i]);
    return std::move(answers[0]);
}

std::optional<Upstream::Lyrics> Upstream::listedLyrics(std::int64_t id) {
    std::unique_lock lock(m_mutex);
    const SongRecord* listed = m_listed.find(id);
    if (!listed || !listed->synced)
        return std::nullopt;
    if (const Lyrics* kept = m_lyrics.find(id))
        return *kept;
    // Listed, and pushed out of the cache since: ask for this one record.
    auto part = m_fetching.join(m_bounds, id);
    lock.unlock();
    const std::optional<UpstreamRecord> record = m_fetching.complete(
        m_mutex, m_bounds, id, part, [&](bool& unreachable) { return askRecord(id, unreachable); },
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
