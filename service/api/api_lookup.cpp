// The API's lookups over the stores: /api/search, /api/get and /api/get/ID.

#include "api/api_json.h"
#include "api/api_names.h"
#include "api/api_parameters.h"
#include "api/api_routes.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_set>

namespace yuesheng::service {

namespace {

// Synced or plain: a record without synced lyrics may still have plain ones to answer.
bool hasLyrics(const SongRecord& r) {
    return !r.instrumental;
}

// The records of ids under their API ids, with their lyrics, each read whole now (a record
// gone meanwhile is left out). The lyrics are moved, not copied: most of an answer's bytes.
std::vector<ApiTrack> tracksOf(const ApiStore& source, const std::vector<std::int64_t>& ids) {
    std::vector<ApiTrack> tracks;
    std::vector<std::optional<StoredSong>> songs = source.store->songsOf(ids);
    tracks.reserve(songs.size());
    for (std::optional<StoredSong>& song : songs) {
        if (!song)
            continue;
        const bool lyrics = hasLyrics(song->record);
        ApiTrack& t = tracks.emplace_back(
            apiTrack(std::move(song->record), lyrics ? std::move(song->lyrics) : std::nullopt));
        t.record.id += source.idBase;
    }
    return tracks;
}

// The queries a store is asked, in this order, without repeats: the text as typed, and the
// same folded as names are compared (punctuation as blanks, accents dropped), which finds
// "hello" for a "Hello!" the client typed.
std::vector<Query> distinctQueries(const std::vector<std::string>& texts) {
    std::vector<Query> queries;
    for (const std::string& t : texts) {
        Query q(t);
        if (q.empty())
            continue;
        if (std::none_of(queries.begin(), queries.end(),
                         [&](const Query& other) { return other.normalised() == q.normalised(); }))
            queries.push_back(std::move(q));
    }
    return queries;
}

// Every word of a field asked for (folded as names are) occurs in the record's field.
bool holdsWords(std::string_view field, const std::vector<std::string>& words) {
    if (words.empty())
        return true;
    const std::string have = apiNameKey(field);
    return std::all_of(words.begin(), words.end(),
                       [&](const std::string& w) { return have.find(w) != std::string::npos; });
}

} // namespace

ApiAnswer ApiRoutes::search(const ApiParameters& p) const {
    const std::string &track = p.trackKey, &artist = p.artistKey, &album = p.albumKey;
    const bool byFields = !track.empty();
    const std::vector<Query> queries =
        byFields ? distinctQueries({p.track + " " + p.artist, track + " " + artist})
                 : distinctQueries({p.q, apiNameKey(p.q)});
    if (queries.empty() && !byFields)
        return apiBadParameters("Either q or track_name must be given");
    // The words each field must hold, for every match alike.
    const Query trackWords(track), artistWords(artist), albumWords(album);
    // A search by fields narrows the matches after the store; one by words answers the
    // first, so the store is asked for no more than are answered.
    const std::size_t matches = byFields ? storeMatches : maxSearchRecords;
    std::vector<ApiTrack> records;
    for (const ApiStore& s : m_stores) {
        std::vector<SongRecord> found;
        std::unordered_set<std::int64_t> seen;
        for (const Query& query : queries) {
            // Words match the album too; names by fields match their own fields.
            for (FoundSong& f : byFields ? s.store->search(query, matches)
                                         : s.store->searchWithAlbum(query, matches)) {
                if (records.size() + found.size() == maxSearchRecords)
                    break;
                const SongRecord& r = f.record;
                if (seen.contains(r.id))
                    continue;
                if (byFields && !(holdsWords(r.title, trackWords.words()) &&
                                  holdsWords(r.singer, artistWords.words()) &&
                                  holdsWords(r.album, albumWords.words())))
                    continue;
                seen.insert(r.id);
                found.push_back(std::move(f.record));
            }
        }
        // The store's records with their lyrics in one call, not one each.
        std::vector<std::int64_t> ids;
        for (const SongRecord& r : found)
            ids.push_back(r.id);
        for (ApiTrack& t : tracksOf(s, ids))
            records.push_back(std::move(t));
        if (records.size() == maxSearchRecords)
            break;
    }
    return {200, apiTracksJson(records), {}};
}

ApiAnswer ApiRoutes::get(const ApiParameters& p) const {
    const std::string &track = p.trackKey, &artist = p.artistKey, &album = p.albumKey;
    if (track.empty() || artist.empty())
        return apiBadParameters("track_name and artist_name must be given");
    double duration = 0;
    if (!p.duration.empty()) {
        const std::string& d = p.duration;
        const auto [end, ec] = std::from_chars(d.data(), d.data() + d.size(), duration);
        if (ec != std::errc() || end != d.data() + d.size() || !std::isfinite(duration))
            return apiBadParameters("duration must be a number of seconds");
    }
    // Both names as typed and folded, then the title alone, which finds a record whose
    // stored singer only the folding makes equal.
    const std::vector<Query> lookups =
        distinctQueries({p.track + " " + p.artist, track + " " + artist, p.track, track});
    for (const ApiStore& s : m_stores) {
        for (const Query& query : lookups) {
            const std::vector<FoundSong> found =
                s.byName ? s.byName(query) : s.store->search(query, storeMatches);
            const SongRecord* best = nullptr;
            for (const FoundSong& f : found) {
                const SongRecord& r = f.record;
                if (apiNameKey(r.title) != track || apiNameKey(r.singer) != artist)
                    continue;
                if (!album.empty() && !r.album.empty() && apiNameKey(r.album) != album)
                    continue;
                if (duration > 0 && r.duration > 0 &&
                    std::abs(r.duration - duration) > durationSlack)
                    continue;
                if (!best || (r.synced && !best->synced))
                    best = &r; // the first with synced lyrics, else the first
            }
            if (!best)
                continue;
            std::vector<ApiTrack> answer = tracksOf(s, {best->id});
            if (!answer.empty())
                return {200, apiTrackJson(answer.front()), {}};
        }
    }
    return apiTrackNotFound();
}

ApiAnswer ApiRoutes::getById(std::int64_t id) const {
    // The store whose range holds the id: the largest base not above it.
    const ApiStore* owner = nullptr;
    for (const ApiStore& s : m_stores)
        if (s.idBase <= id && (!owner || s.idBase > owner->idBase))
            owner = &s;
    if (!owner)
        return apiTrackNotFound();
    const std::vector<ApiTrack> answer = tracksOf(*owner, {id - owner->idBase});
    if (answer.empty())
        return apiTrackNotFound();
    return {200, apiTrackJson(answer.front()), {}};
}

} // namespace yuesheng::service
