#include "api/api_routes.h"

#include "api/api_json.h"
#include "http/query_string.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

namespace yuesheng::service {

namespace {

using Json = nlohmann::json;

ApiAnswer error(int status, std::string_view name, std::string_view message) {
    return {status, Json{{"code", status}, {"name", name}, {"message", message}}.dump()};
}

ApiAnswer notFound() {
    return {404, apiNotFoundJson()};
}

ApiAnswer badParameters(std::string_view message) {
    return error(400, "QueryParamsError", message);
}

// Synced or plain: a record without synced lyrics may still have plain ones to answer.
bool hasLyrics(const SongRecord& r) {
    return !r.instrumental;
}

// The record under its API id, with its lyrics.
ApiTrack trackOf(const ApiStore& source, const SongRecord& r,
                 const std::optional<SongLyrics>& lyrics) {
    ApiTrack t = apiTrack(r, lyrics);
    t.record.id = source.idBase + r.id;
    return t;
}

// The same, its lyrics read now.
ApiTrack trackOf(const ApiStore& source, const SongRecord& r) {
    return trackOf(source, r, hasLyrics(r) ? source.store->lyrics(r.id) : std::nullopt);
}

// Every word of want occurs in have (folded).
bool holdsWords(const std::string& have, const Query& want) {
    return std::all_of(want.words().begin(), want.words().end(),
                       [&](const std::string& w) { return have.find(w) != std::string::npos; });
}

struct Parameters {
    std::optional<std::string> q, track, artist, album, duration;
};

// nullopt when a parameter holds a broken escape or is not UTF-8.
std::optional<Parameters> parametersOf(std::string_view target) {
    Parameters p;
    for (auto [name, value] : {std::pair{"q", &p.q},
                               {"track_name", &p.track},
                               {"artist_name", &p.artist},
                               {"album_name", &p.album},
                               {"duration", &p.duration}}) {
        *value = http::queryParameter(target, name);
        if (!*value)
            return std::nullopt;
    }
    return p;
}

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

} // namespace

ApiRoutes::ApiRoutes(std::vector<ApiStore> stores) : m_stores(std::move(stores)) {}

std::optional<ApiAnswer> ApiRoutes::answer(std::string_view target) const {
    const std::string_view path = pathOf(target);
    if (path == "/api/search")
        return search(target);
    if (path == "/api/get")
        return get(target);
    constexpr std::string_view byId = "/api/get/";
    if (!path.starts_with(byId))
        return std::nullopt;
    const std::string_view digits = path.substr(byId.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::isdigit(static_cast<unsigned char>(digits.front())))
        return notFound();
    return getById(id);
}

ApiAnswer ApiRoutes::search(std::string_view target) const {
    const std::optional<Parameters> p = parametersOf(target);
    if (!p)
        return badParameters("A parameter is no valid percent-encoded UTF-8");
    const bool byFields = !p->track->empty();
    const Query query(byFields ? *p->track + " " + *p->artist : *p->q);
    if (query.empty() && !byFields)
        return badParameters("Either q or track_name must be given");
    // The words each field must hold, for every match alike.
    const Query track(*p->track), artist(*p->artist), album(*p->album);
    // A search by fields narrows the matches after the store; one by words answers the
    // first, so the store is asked for no more than are answered.
    const std::size_t matches = byFields ? storeMatches : maxSearchRecords;
    std::vector<ApiTrack> records;
    for (const ApiStore& s : m_stores) {
        std::vector<SongRecord> found;
        for (const FoundSong& f : s.store->search(query, matches)) {
            if (records.size() + found.size() == maxSearchRecords)
                break;
            const SongRecord& r = f.record;
            if (byFields && !(holdsWords(foldedText(r.title), track) &&
                              holdsWords(foldedText(r.singer), artist) &&
                              holdsWords(foldedText(r.album), album)))
                continue;
            found.push_back(r);
        }
        // The lyrics of the store's records in one call, not one each.
        std::vector<std::int64_t> ids;
        for (const SongRecord& r : found)
            if (hasLyrics(r))
                ids.push_back(r.id);
        std::vector<std::optional<SongLyrics>> lyrics = s.store->lyricsOf(ids);
        std::size_t next = 0;
        for (const SongRecord& r : found)
            records.push_back(
                trackOf(s, r, hasLyrics(r) ? std::move(lyrics[next++]) : std::nullopt));
        if (records.size() == maxSearchRecords)
            break;
    }
    return {200, apiTracksJson(records)};
}

ApiAnswer ApiRoutes::get(std::string_view target) const {
    const std::optional<Parameters> p = parametersOf(target);
    if (!p)
        return badParameters("A parameter is no valid percent-encoded UTF-8");
    const std::string track = foldedText(*p->track);
    const std::string artist = foldedText(*p->artist);
    if (track.empty() || artist.empty())
        return badParameters("track_name and artist_name must be given");
    double duration = 0;
    if (!p->duration->empty()) {
        const std::string& d = *p->duration;
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), duration);
        if (ec != std::errc() || end != d.data() + d.size() || !std::isfinite(duration))
            return badParameters("duration must be a number of seconds");
    }
    const std::string album = foldedText(*p->album);
    const Query query(track + " " + artist);
    for (const ApiStore& s : m_stores) {
        const std::vector<FoundSong> found =
            s.byName ? s.byName(query) : s.store->search(query, storeMatches);
        const SongRecord* best = nullptr;
        for (const FoundSong& f : found) {
            const SongRecord& r = f.record;
            if (foldedText(r.title) != track || foldedText(r.singer) != artist)
                continue;
            if (!album.empty() && !r.album.empty() && foldedText(r.album) != album)
                continue;
            if (duration > 0 && r.duration > 0 && std::abs(r.duration - duration) > durationSlack)
                continue;
            if (!best || (r.synced && !best->synced))
                best = &r; // the first with synced lyrics, else the first
        }
        if (best)
            return {200, apiTrackJson(trackOf(s, *best))};
    }
    return notFound();
}

ApiAnswer ApiRoutes::getById(std::int64_t id) const {
    // The store whose range holds the id: the largest base not above it.
    const ApiStore* owner = nullptr;
    for (const ApiStore& s : m_stores)
        if (s.idBase <= id && (!owner || s.idBase > owner->idBase))
            owner = &s;
    if (!owner)
        return notFound();
    const std::optional<SongRecord> r = owner->store->record(id - owner->idBase);
    if (!r)
        return notFound();
    return {200, apiTrackJson(trackOf(*owner, *r))};
}

} // namespace yuesheng::service
