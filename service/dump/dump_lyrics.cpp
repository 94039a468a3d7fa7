/*
 * Answers a track's lyrics by deciding, text by text, whether they are small enough to serve. For
 * a track id, one statement finds the lyrics row and the types, a blob handle gives each size, and
 * a second statement then fetches just the texts that passed. Texts handed over already loaded go
 * through the same bound, and both ways end in one function that repairs the UTF-8 and settles
 * what counts as no lyrics.
 */
#include "dump/dump_lyrics.h"

#include "dump/dump_index.h"
#include "store/sqlite_db.h"

#include <sqlite3.h>

namespace yuesheng::service {

namespace {

void logPastBound(const std::function<void(const std::string&)>& log, const char* column,
                  std::int64_t id, std::int64_t bytes) {
    log(std::string(column) + " of track " + std::to_string(id) + ": " + std::to_string(bytes) +
        " bytes, past " + std::to_string(maxLyricsBytes) + "; answered as none");
}

// What is answered of the texts within the bound; nullopt when both are empty.
std::optional<SongLyrics> answered(std::string synced, std::optional<std::string> plain) {
    // The bound was checked on the stored bytes, and repair can lengthen a text: a bad byte
    // becomes U+FFFD, three bytes in UTF-8.
    SongLyrics l;
    l.lrc = repairUtf8(std::move(synced));
    if (plain)
        l.plain = repairUtf8(std::move(*plain));
    // An absent plain text and an empty one count alike here, but beside synced lyrics the
    // difference is kept in the answer.
    if (l.lrc.empty() && (!l.plain || l.plain->empty()))
        return std::nullopt;
    return l;
}

} // namespace

// Filled by position in the constructor, so the order of these members must match the initialisers
// there.
struct DumpLyricsReader::Statements {
    // The track's names, its last lyrics' row and the type of each text: typeof() reads
    // no more of a value than its header.
    sqlite::Statement row;
    // The texts that are within the bound, by the flags ?2 and ?3: a CASE that is false
    // reads nothing of its column.
    sqlite::Statement texts;
    sqlite::ValuePieces synced, plain; // sized only
};

// The inner join gives no row for a track without last lyrics. The two typeof tests let through
// just the types an incremental blob handle can open; NULL and numbers come out as 0 and count as
// absent.
DumpLyricsReader::DumpLyricsReader(sqlite::Database& db)
    : m_st(new Statements{
          db.prepare("SELECT t.name, l.rowid, typeof(l.synced_lyrics) IN ('text', 'blob'), "
                     "typeof(l.plain_lyrics) IN ('text', 'blob') FROM tracks t "
                     "JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1"),
          db.prepare("SELECT CASE WHEN ?2 THEN synced_lyrics END, "
                     "CASE WHEN ?3 THEN plain_lyrics END FROM lyrics WHERE rowid = ?1"),
          {db, "main", "lyrics", "synced_lyrics"},
          {db, "main", "lyrics", "plain_lyrics"}}) {}

// Defined here because the unique_ptr needs the complete Statements to delete it.
DumpLyricsReader::~DumpLyricsReader() = default;

std::optional<SongLyrics>
DumpLyricsReader::read(std::int64_t id, const std::function<void(const std::string&)>& log) {
    sqlite::Statement& row = m_st->row;
    const sqlite::Done rowDone(row);
    // A name that is blank once normalised is treated as an unknown track, as the index does not
    // list such a track either.
    if (!row.bind(1, id).step() || normaliseBlanks(row.columnView(0)).empty())
        return std::nullopt;
    const std::int64_t lyricsRow = row.columnInt(1);
    // Whether each text is there and within the bound.
    const auto within = [&](int typeColumn, sqlite::ValuePieces& sizes, const char* column) {
        if (row.columnInt(typeColumn) == 0)
            return false;
        // The type was found to be text or blob, so a failure to open is an error of the database
        // and must not pass for a missing text.
        if (!sizes.open(lyricsRow))
            throw sqlite::SqliteError(SQLITE_ERROR, std::string("cannot size lyrics.") + column);
        const auto bytes = static_cast<std::int64_t>(sizes.size());
        if (bytes <= maxLyricsBytes)
            return true;
        logPastBound(log, column, id, bytes);
        return false;
    };
    // Both are sized before either result is tested, so that two oversized texts each get their
    // log line.
    const bool synced = within(2, m_st->synced, "synced_lyrics");
    const bool plain = within(3, m_st->plain, "plain_lyrics");
    if (!synced && !plain)
        return std::nullopt;

    sqlite::Statement& texts = m_st->texts;
    const sqlite::Done textsDone(texts);
    if (!texts.bind(1, lyricsRow).bind(2, synced ? 1 : 0).bind(3, plain ? 1 : 0).step())
        return std::nullopt;
    // A false ?3 makes the second column NULL, so a plain text past the bound comes out as
    // nullopt, just like one never stored.
    return answered(texts.columnText(0),
                    texts.isNull(1) ? std::nullopt : std::optional(texts.columnText(1)));
}

std::optional<SongLyrics> boundedLyrics(std::int64_t id, std::optional<std::string> synced,
                                        std::optional<std::string> plain,
                                        const std::function<void(const std::string&)>& log) {
    const auto within = [&](const std::optional<std::string>& text, const char* column) {
        if (!text)
            return false;
        const auto bytes = static_cast<std::int64_t>(text->size());
        if (bytes <= maxLyricsBytes)
            return true;
        logPastBound(log, column, id, bytes);
        return false;
    };
    // Both checks must come before the moves below, which empty the strings they measure.
    const bool hasSynced = within(synced, "synced_lyrics");
    const bool hasPlain = within(plain, "plain_lyrics");
    if (!hasSynced && !hasPlain)
        return std::nullopt;
    return answered(hasSynced ? std::move(*synced) : std::string(),
                    hasPlain ? std::move(plain) : std::optional<std::string>());
}

} // namespace yuesheng::service
