/*
 * Asks a lyrics web API over libcurl and remembers its answers. search() looks in a cache of
 * queries, and otherwise fetches, parses the JSON into records and puts their lyrics, as finished
 * LRC text, into a second cache. lrc() serves from that second cache and fetches a single record
 * when the text is not there. Each cache is a list in order of use plus a map of iterators into
 * it. One mutex covers both and is released during transfers, so a slow answer does not hold up
 * other threads.
 */
#include "lib/upstream.h"

#include "core/search.h"
#include "core/text_codec.h"
#include "lib/query.h"

#include <curl/curl.h>
#include <nlohmann/json.hpp>

namespace yuesheng::service {

namespace {

using Json = nlohmann::json;

std::string stringField(const Json& object, const char* name) {
    const auto it = object.find(name);
    // A missing field, a null and a value of another type all read as empty, so a null
    // syncedLyrics simply makes the record unsynced.
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::optional<UpstreamRecord> recordOf(const Json& item) {
    if (!item.is_object())
        return std::nullopt;
    const auto id = item.find("id");
    if (id == item.end() || !id->is_number_integer())
        return std::nullopt;
    UpstreamRecord r;
    // An unsigned id beyond the signed range turns negative here and is dropped by the check for
    // r.id <= 0.
    r.id = id->get<std::int64_t>();
    r.title = stringField(item, "trackName");
    r.artist = stringField(item, "artistName");
    r.album = stringField(item, "albumName");
    r.syncedLyrics = stringField(item, "syncedLyrics");
    // Valid UTF-8 is what the pages and the program expect; a record that is not is dropped.
    if (r.id <= 0 || r.title.empty() || !isValidUtf8(r.title + r.artist + r.album + r.syncedLyrics))
        return std::nullopt;
    // Has to come before synced is set, so that the flag does not promise lyrics that were
    // discarded for their size.
    if (r.syncedLyrics.size() > Upstream::maxLrcBytes)
        r.syncedLyrics.clear();
    r.synced = !r.syncedLyrics.empty();
    return r;
}

// A tag value: no bracket may end the tag early, no line break split it.
std::string tagValue(std::string_view v) {
    std::string out;
    // The cast to unsigned char matters where char is signed: the bytes of non-ASCII characters
    // would be negative there, and would be replaced as control characters.
    for (const char c : v) {
        if (c == '[')
            out += '(';
        else if (c == ']')
            out += ')';
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

} // namespace

std::optional<std::vector<UpstreamRecord>> parseSearchAnswer(std::string_view json,
                                                             std::string& why) {
    // With false as the last argument the parser returns a discarded value for bad JSON and does
    // not throw.
    const Json doc = Json::parse(json, nullptr, false);
    if (doc.is_discarded()) {
        why = "the answer is not JSON";
        return std::nullopt;
    }
    if (!doc.is_array()) {
        why = "the answer is not a JSON array";
        return std::nullopt;
    }
    std::vector<UpstreamRecord> records;
    for (const Json& item : doc) {
        // Counts accepted records only; entries that recordOf() refuses do not use up the limit.
        if (records.size() == Upstream::maxRecords)
            break;
        if (auto r = recordOf(item))
            records.push_back(std::move(*r));
    }
    return records;
}

std::optional<UpstreamRecord> parseRecord(std::string_view json, std::string& why) {
    const Json doc = Json::parse(json, nullptr, false);
    if (doc.is_discarded()) {
        why = "the answer is not JSON";
        return std::nullopt;
    }
    auto r = recordOf(doc);
    if (!r)
        why = "the answer is no lyrics record";
    return r;
}

std::string taggedLrc(const UpstreamRecord& record) {
    std::string lrc = "[ti:" + tagValue(record.title) + "]\n[ar:" + tagValue(record.artist) +
                      "]\n[al:" + tagValue(record.album) + "]\n" + record.syncedLyrics;
    // Stored lyrics may or may not end in a line break; the result does in either case.
    if (!lrc.ends_with('\n'))
        lrc += '\n';
    return lrc;
}

std::string upstreamUserAgent() {
    return std::string("yuesheng-service/") + YUESHENG_VERSION + " (" +
           std::string(defaultSiteUrl()) + ")";
}

struct Upstream::Fetched {
    std::optional<std::string> body; ///< set when the answer came whole with status 200
    std::string why;
};

Upstream::Upstream(UpstreamOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)) {
    // Reference-counted, and thread-safe in this libcurl; done here, before any request.
    curl_global_init(CURL_GLOBAL_DEFAULT);
}

Upstream::~Upstream() {
    // Pairs with the curl_global_init() of the constructor.
    curl_global_cleanup();
}

// Runs without the mutex. It uses a handle of its own and reads only constant members, so several
// threads can be in here at once.
Upstream::Fetched Upstream::fetch(const std::string& url) {
    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl)
        return {std::nullopt, "cannot start a transfer"};
    std::string body;
    bool tooLong = false;
    using Sink = std::pair<std::string*, bool*>;
    Sink sink{&body, &tooLong};
    // The plus sign turns the lambda into a plain function pointer, which curl_easy_setopt needs
    // because it is variadic and converts nothing. libcurl passes 1 as the unnamed size, so n is
    // the byte count.
    const auto write = +[](char* data, size_t, size_t n, void* user) -> size_t {
        auto* s = static_cast<Sink*>(user);
        // Checked before appending, so the body never grows past maxAnswerBytes.
        if (s->first->size() + n > maxAnswerBytes) {
            *s->second = true;
            // Taking fewer bytes than offered makes libcurl abort the transfer.
            return 0;
        }
        s->first->append(data, n);
        return n;
    };
    const std::string agent = upstreamUserAgent();
    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // Keeps libcurl from using signals for its timeouts, which would disturb a process with many
    // threads.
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
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    const CURLcode rc = curl_easy_perform(c);
    // Looked at before rc, which would report the aborted transfer as a mere write error and hide
    // the reason.
    if (tooLong)
        return {std::nullopt,
                "the answer is larger than " + std::to_string(maxAnswerBytes >> 20) + " MiB"};
    if (rc != CURLE_OK)
        return {std::nullopt, curl_easy_strerror(rc)};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Redirects have been followed by now, so this is the status of the last response.
    if (status != 200)
        return {std::nullopt, "answered HTTP " + std::to_string(status)};
    return {std::move(body), {}};
}

// The caller must hold m_mutex.
void Upstream::keepLrc(const UpstreamRecord& record) {
    if (!record.synced)
        return;
    std::string lrc = taggedLrc(record);
    // An older text for this id goes first; otherwise its bytes would stay in the total and its
    // list node would be left without a map entry.
    if (const auto it = m_lrcIndex.find(record.id); it != m_lrcIndex.end()) {
        m_lrcBytes -= it->second->second.size();
        m_lrcs.erase(it->second);
        m_lrcIndex.erase(it);
    }
    m_lrcBytes += lrc.size();
    m_lrcs.emplace_front(record.id, std::move(lrc));
    m_lrcIndex[record.id] = m_lrcs.begin();
    // Drops the least recently used texts until the total is within 32 MiB. The one just added
    // stays, as a whole answer is at most 8 MiB.
    while (m_lrcBytes > cachedLrcBytes && !m_lrcs.empty()) {
        m_lrcBytes -= m_lrcs.back().second.size();
        m_lrcIndex.erase(m_lrcs.back().first);
        m_lrcs.pop_back();
    }
}

std::vector<UpstreamRecord> Upstream::search(const std::string& query) {
    // The key is folded, so "ABC" and " abc " share one entry.
    const std::string key = Query(query).normalised();
    if (key.empty())
        return {};
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = m_queryIndex.find(key); it != m_queryIndex.end()) {
            // splice moves the node to the front without invalidating iterators, so the map needs
            // no update.
            m_queries.splice(m_queries.begin(), m_queries, it->second);
            return it->second->second;
        }
    }

    // The query goes out as typed, percent-encoded; the folded key serves the cache only.
    std::unique_ptr<char, decltype(&curl_free)> q(
        curl_easy_escape(nullptr, query.data(), static_cast<int>(query.size())), curl_free);
    const Fetched fetched = fetch(m_options.baseUrl + "/api/search?q=" + (q ? q.get() : ""));
    std::string why = fetched.why;
    std::optional<std::vector<UpstreamRecord>> records;
    if (fetched.body)
        records = parseSearchAnswer(*fetched.body, why);
    if (!records) {
        m_log("upstream " + m_options.baseUrl + " gave no answer for \"" + query + "\": " + why);
        return {};
    }

    std::lock_guard lock(m_mutex);
    // The lyrics move to the LRC cache before they are cleared, so cached queries stay small. The
    // synced flag remains, and callers build their links from it.
    for (UpstreamRecord& r : *records) {
        keepLrc(r);
        r.syncedLyrics.clear();
    }
    // Another thread may have stored the same key while the lock was free for the transfer. With
    // two nodes for one key, evicting the older would erase the map entry of the newer.
    if (const auto it = m_queryIndex.find(key); it != m_queryIndex.end()) {
        m_queries.erase(it->second);
        m_queryIndex.erase(it);
    }
    // Copies the records into the cache; they may be moved out to the caller only after this.
    m_queries.emplace_front(key, *records);
    m_queryIndex[key] = m_queries.begin();
    while (m_queries.size() > cachedQueries) {
        m_queryIndex.erase(m_queries.back().first);
        m_queries.pop_back();
    }
    return std::move(*records);
}

std::optional<std::string> Upstream::lrc(std::int64_t id) {
    {
        std::lock_guard lock(m_mutex);
        if (const auto it = m_lrcIndex.find(id); it != m_lrcIndex.end()) {
            m_lrcs.splice(m_lrcs.begin(), m_lrcs, it->second);
            return it->second->second;
        }
    }
    // Listed long ago and pushed out of the cache since: ask for this one record.
    const Fetched fetched = fetch(m_options.baseUrl + "/api/get/" + std::to_string(id));
    std::string why = fetched.why;
    std::optional<UpstreamRecord> record;
    if (fetched.body)
        record = parseRecord(*fetched.body, why);
    // Without this check another song's lyrics would be returned for the id that was asked.
    if (record && record->id != id) {
        why = "the answer is another record";
        record.reset();
    }
    if (!record) {
        m_log("upstream " + m_options.baseUrl + " gave no record " + std::to_string(id) + ": " +
              why);
        return std::nullopt;
    }
    // Not logged, since the upstream did answer. Nothing is cached either, so the next request for
    // this id fetches again.
    if (!record->synced)
        return std::nullopt;
    std::lock_guard lock(m_mutex);
    keepLrc(*record);
    return taggedLrc(*record);
}

} // namespace yuesheng::service
