#pragma once
// The SQLite file behind LyricIndex: its schema, how it is opened (a damaged or foreign file
// is set aside and a new one made: the file is a cache, never trusted), and the rows the
// indexer writes.
//
// Search: the table `grams` holds each song's gram document (grams.h); Query::rank decides
// on the few songs that hold every gram of the query.
//
// A song's row in grams is not its id but its key: the first keyPrefixBytes bytes of its
// folded title, then a count that tells apart the songs whose titles start alike. Keys
// thus run in the order songs are listed, up to the songs of one start, and a search reads
// the candidates in that order and stops soon after the first hundred.

#include "folder/lrc_file.h"
#include "store/sqlite_db.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service::folder_index {

using Log = std::function<void(const std::string&)>;

/// The folder as the index records it: its absolute path, symbolic links resolved as far
/// as it exists.
std::string folderKey(const std::filesystem::path& folder);
/// The real place of the folder's entry name, when it lies in the folder itself (a
/// symbolic link may point away).
std::optional<std::filesystem::path> insideFolder(const std::filesystem::path& folder,
                                                  const std::string& name);

/// The index of folder in the per-user cache: $XDG_CACHE_HOME/yuesheng/ (else
/// ~/.cache/yuesheng/), named after the folder's canonical path.
std::filesystem::path defaultIndexFile(const std::filesystem::path& folder);

/// Opens file for the indexer, creating it with its schema. A file that is no index of
/// folderKey (damaged, not SQLite, another application's, another version, another
/// folder's) is renamed to file + ".broken" (with its WAL) and a new one made. created is
/// set when the index starts empty. Throws SqliteError when no index can be had at all.
sqlite::Database openForWriting(const std::filesystem::path& file, const std::string& folderKey,
                                const Log& log, bool& created);
/// A reading connection to an index that openForWriting made, mapped.
sqlite::Database openForReading(const std::filesystem::path& file);
/// Maps the index into a reading connection's memory, or drops the mapping: the pages it
/// touched count in the process's RSS for as long as it lasts. No statement may be running.
void mapForReading(sqlite::Database& db, bool mapped);

constexpr std::size_t keyPrefixBytes = 6;
constexpr int keyCountBits = 15; // 48 + 15 bits: a positive 64-bit integer
constexpr std::int64_t keysPerBase = (std::int64_t{1} << keyCountBits) - 1; // and the base
/// The first key of the songs whose folded titles start as this one does; the order of
/// keys is that of folded titles, songs of the same start aside.
std::int64_t gramKeyBase(std::string_view foldedTitle);

/// Entry states.
enum class EntryState { Song = 0, NotASong = 1, Unreadable = 2 };

struct KnownEntry {
    std::string name;
    FileStamp stamp;
    bool link = false;
    EntryState state = EntryState::Song;
};

/// The indexer's writes, on its own connection.
class IndexWriter {
  public:
    explicit IndexWriter(sqlite::Database db);

    sqlite::Database& db() { return m_db; }
    /// Every entry, by name.
    std::vector<KnownEntry> entries();
    std::optional<KnownEntry> find(const std::string& name);
    std::vector<std::string> linkNames();

    /// False, and nothing written, when keysPerBase + 1 songs have titles that start as
    /// this one's.
    bool putSong(const KnownEntry& entry, const LrcDescription& song);
    void putOther(const KnownEntry& entry); ///< a file that is no song (yet)
    void remove(const std::string& name);
    /// Merges the gram index into one segment when it has more. Every write batch leaves a
    /// segment of its own, and a search looks each gram up in every segment: a first build
    /// leaves ten or so, which makes a search that finds nothing eight times dearer.
    void mergeGrams();

  private:
    struct Old {
        std::int64_t id;
        EntryState state;
        std::string foldedTitle, foldedSinger;
        std::int64_t key; ///< its row in grams (a song's)
    };
    std::optional<Old> old(const std::string& name);
    void dropGrams(const Old& old);
    /// A key of base no song has; nullopt when all are taken.
    std::optional<std::int64_t> freeKey(std::int64_t base);

    sqlite::Database m_db;
    sqlite::Statement m_all, m_find, m_old, m_links, m_insert, m_update, m_delete, m_addGrams,
        m_dropGrams, m_segments, m_lastKey, m_freeKey;
};

} // namespace yuesheng::service::folder_index
