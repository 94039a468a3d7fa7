#pragma once
// Where the service finds songs. One interface for each source the service searches: the
// folder of LRC files, a dump of the public lyrics database, and the online upstream after
// them. The search page and the JSON API are two renderings of the same records.
//
// Thread-safe: any number of requests search and read at once. No call waits on indexing:
// a store answers from what it has indexed so far.
//
// The room store/ holds what every store shares: this interface, the query and its
// folding (query.h) with the text forms it is made of (text_forms.h: ICU and OpenCC), the
// SQLite layer (sqlite_db.h), the gram text (grams.h), the index files' place and
// set-aside (index_file.h), the reader pool (reader_pool.h), the tagged LRC (lrc_tags.h),
// bounded caches and the log (log.h). It uses core only and knows no other room.

#include "store/query.h"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace yuesheng::service {

/// The character set of a song's LRC bytes as served.
enum class Charset { Utf8, Gbk };

/// One song as a store knows it. Text is UTF-8.
struct SongRecord {
    std::int64_t id = 0; ///< the store's own id: the only thing a link or an API id names
    std::string title;
    std::string singer;
    std::string album;   ///< may be empty
    double duration = 0; ///< seconds; 0 when unknown
    bool instrumental = false;
    bool synced = false; ///< has time-tagged lyrics, so it gets an LRC link
};

struct FoundSong {
    SongRecord record;
    MatchRank rank = MatchRank::Partial;
};

/// A song's lyrics as the store holds them: what a client that compares, caches or passes
/// them on must get back unchanged.
struct SongLyrics {
    /// The synced lyrics in charset: the folder's file as it is, the dump's text as stored
    /// (no tags added); empty when the song has plain lyrics only.
    std::string lrc;
    Charset charset = Charset::Utf8;
    std::optional<std::string> plain; ///< plain lyrics (UTF-8), where the store has them
};

/// A record with its lyrics (none: it has none).
struct StoredSong {
    SongRecord record;
    std::optional<SongLyrics> lyrics;
};

/// The store cannot be read now (its file gone, no descriptor left, a failing disk): an
/// empty answer would say "no such song" where the truth is "could not look", so there is
/// none. The service answers 503 with Retry-After.
class StoreUnavailable : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Every call may throw StoreUnavailable.
class SongStore {
  public:
    virtual ~SongStore() = default;

    /// Matches best first (rank, then folded title, singer), at most limit. Every query word
    /// occurs in the title or the singer, both folded (foldedText).
    virtual std::vector<FoundSong> search(const Query& query, std::size_t limit) = 0;
    /// The same, every query word occurring in the title, the singer or the album (all
    /// folded); the ranks are search()'s. What the JSON API's words match, not the page's.
    /// A store whose records have no album answers search().
    virtual std::vector<FoundSong> searchWithAlbum(const Query& query, std::size_t limit) {
        return search(query, limit);
    }
    /// The record with this id; nullopt for an id the store does not hold.
    virtual std::optional<SongRecord> record(std::int64_t id) = 0;
    /// Its lyrics; nullopt for an unknown id or a song without lyrics, synced or plain.
    virtual std::optional<SongLyrics> lyrics(std::int64_t id) = 0;
    /// lyrics(id) of each id, in their order: one call for a page of records.
    virtual std::vector<std::optional<SongLyrics>> lyricsOf(const std::vector<std::int64_t>& ids) {
        std::vector<std::optional<SongLyrics>> all;
        for (const std::int64_t id : ids)
            all.push_back(lyrics(id));
        return all;
    }
    /// record(id) with lyrics(id), of each id in their order, as one read: a store written
    /// while it serves answers both of the same version of the song, never the names of one
    /// and the lyrics of the next.
    virtual std::vector<std::optional<StoredSong>> songsOf(const std::vector<std::int64_t>& ids) {
        std::vector<std::optional<StoredSong>> all;
        for (const std::int64_t id : ids) {
            std::optional<SongRecord> r = record(id);
            all.push_back(r ? std::optional<StoredSong>({std::move(*r), lyrics(id)})
                            : std::nullopt);
        }
        return all;
    }
};

} // namespace yuesheng::service
