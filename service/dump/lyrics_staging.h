#pragma once
// The lyrics step's staging. The dump's lyrics are read in their own order (one pass over
// the file), and each track's entry is spilled into the staging file of its partition: a
// range of the track's places (ranks) in order of artist and title. A partition is then
// read back whole, sorted by rank and cut into blocks, so that the blocks come out in
// artist and title order while the dump is read only from start to end.
//
// A staged record: varint rank, byte flags (StagedFlags), then with HasEntry the entry
// (lyrics_forms.h) as varint length + bytes. A partition's file: zstd frames, each of
// records buffered together.

#include "dump/track_pack.h"
#include "store/sqlite_db.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

enum StagedFlags : unsigned {
    StagedBits = 3, ///< the track's flags (dump_index.h's SyncedLyrics, Instrumental)
    HasEntry = 4,
    LeftOut = 8, ///< the entry's form leaves a text out
};

/// The store's tracks in order of artist and title, and which of them each dump lyrics
/// row belongs to: 4 bytes a track and 4 a lyrics id.
class TrackOrder {
  public:
    static constexpr std::uint32_t none = UINT32_MAX;

    /// From the store's tracks table (SQLite's sorter does the ordering).
    explicit TrackOrder(sqlite::Database& store);

    std::size_t tracks() const { return m_trackOfRank.size(); }
    /// Tracks that name a lyrics row.
    std::int64_t withLyrics() const { return m_withLyrics; }
    std::int64_t track(std::uint32_t rank) const { return m_trackOfRank[rank]; }
    bool namesLyrics(std::uint32_t rank) const { return m_namesLyrics[rank]; }
    /// Whether any track names lyrics row id; cheap, asked of every row of the dump.
    bool wanted(std::int64_t lyricsId) const {
        return lyricsId >= 0 && static_cast<std::uint64_t>(lyricsId) < m_rankOfLyrics.size() &&
               m_rankOfLyrics[static_cast<std::size_t>(lyricsId)] != none;
    }
    /// The ranks of the tracks that name lyrics row id (most often one).
    template <class F> void forEachRank(std::int64_t lyricsId, F f) const {
        f(m_rankOfLyrics[static_cast<std::size_t>(lyricsId)]);
        for (auto [at, end] = m_shared.equal_range(lyricsId); at != end; ++at)
            f(at->second);
    }

  private:
    std::vector<std::uint32_t> m_trackOfRank;
    std::vector<bool> m_namesLyrics;
    std::vector<std::uint32_t> m_rankOfLyrics;
    std::multimap<std::int64_t, std::uint32_t> m_shared; // a row named by more tracks
    std::int64_t m_withLyrics = 0;
};

void appendStaged(std::string& out, std::uint32_t rank, unsigned flags, std::string_view entry);

struct StagedTrack {
    std::uint32_t rank;
    unsigned flags;
    std::string_view entry;  ///< within the content parsed
    std::string_view record; ///< the whole record, to stage again
};
/// The records of staged content, sorted by rank. Throws std::runtime_error when damaged.
std::vector<StagedTrack> stagedByRank(std::string_view content);

/// Where each track's entry went, kept per partition until the step ends and then gathered
/// by track id into the store's table of places, which the last step reads as it packs the
/// tracks in id order (the partitions' tracks are spread over the whole table). A place:
/// track id, block (0: none) and flags, of 4, 4 and 1 bytes.
enum PlaceFlags : unsigned {
    PlaceBits = 3,
    NoLyricsRow = 16, ///< the track names a lyrics row the dump does not have
};
void appendPlace(std::string& out, std::int64_t track, std::int64_t block, unsigned flags);
class StagingFiles;
/// The places that staging keeps, gathered into the table places (id: a chunk of
/// placesChunk track ids from id * placesChunk, data: a place of 5 bytes, block and flags,
/// for each of them), over what it held; in the caller's transaction.
void keepPlaces(sqlite::Database& store, const StagingFiles& staging);
inline constexpr std::size_t placesChunk = 1 << 16;

/// The places of the table places, read a chunk at a time as tracks ask for them: cheap
/// for tracks in id order. For one thread.
class TrackPlaces {
  public:
    /// None when store has no table places (its tracks have theirs already).
    explicit TrackPlaces(sqlite::Database& store);
    bool any() const { return m_read.has_value(); }
    /// The track's lyrics block, flags, and its lyrics row unless the dump lacks it, as the
    /// lyrics step found them; a track without a place is left as it is.
    void apply(StoredTrack& track);

  private:
    std::optional<sqlite::Statement> m_read;
    std::int64_t m_chunk = -1;
    std::string m_data; // of m_chunk
};

/// The staging files of one import, in a folder of their own beside the store. Records
/// are buffered per partition and appended to its file; a checkpoint records how far the
/// dump was read and each file's length, so that a run cut short goes on from there.
class StagingFiles {
  public:
    StagingFiles(std::filesystem::path folder, std::size_t partitions);

    /// Lyrics ids a reader of the pass goes through: those past reached up to last.
    struct ReadRange {
        std::int64_t reached, last;
    };
    /// Goes on from the last checkpoint, or starts afresh where there is none (or one of
    /// other partitions): then no ranges.
    std::vector<ReadRange> resume();
    bool complete() const { return m_complete; }
    /// Tracks staged, as the checkpoint counts them.
    std::int64_t staged() const { return m_staged; }

    /// Thread-safe.
    void add(std::size_t partition, std::string_view records);
    /// One track's record (appendStaged), made in the partition's buffer; thread-safe.
    void add(std::size_t partition, std::uint32_t rank, unsigned flags, std::string_view entry);
    /// With nothing being added: writes out the buffers and records where the pass is.
    void checkpoint(const std::vector<ReadRange>& ranges, std::int64_t staged, bool complete);

    /// A partition's staged content.
    std::string content(std::size_t partition) const;
    /// The same into buffers kept from a partition to the next: what it read and made.
    struct Reading {
        std::string frames, content;
    };
    void content(std::size_t partition, Reading& into) const;
    /// Records staged into partition, ahead of its own: what the one before left over.
    void carry(std::size_t partition, std::string_view records);
    std::string carried(std::size_t partition) const;
    /// The places of the tracks whose blocks a partition wrote (appendPlace).
    void keepPlaces(std::size_t partition, std::string_view places);
    std::string places(std::size_t partition) const;
    std::size_t partitions() const { return m_buffers.size(); }
    /// A partition's staged records, once its blocks are kept.
    void drop(std::size_t partition);
    /// The whole folder, once the step is done.
    void removeAll();

  private:
    std::filesystem::path file(std::size_t partition) const;
    std::filesystem::path carryFile(std::size_t partition) const;
    std::filesystem::path placesFile(std::size_t partition) const;
    void replace(const std::filesystem::path& file, std::string_view bytes);
    void flush(std::size_t partition);
    void startAfresh();
    /// Appends to the partition's buffer by append(buffer); a buffer full by then is
    /// compressed and written out, outside the lock.
    template <class Append> void addTo(std::size_t partition, Append append);

    std::filesystem::path m_folder;
    std::size_t m_bufferBytes;
    std::mutex m_mutex; // guards m_buffers, and the files' appends at a checkpoint
    std::vector<std::string> m_buffers;
    std::vector<std::mutex> m_appending; // a file's appends of full buffers
    std::int64_t m_staged = 0;
    bool m_complete = false;
};

} // namespace yuesheng::service
