/*
 * Applies JSON lines of changed tracks to a compact SQLite store in short transactions.
 * applyUpdateFile turns a line into a TrackChange with parseChangeLine and hands it to a
 * StoreUpdater, which corrects the index entries against the names still in the track table,
 * inserts the lyrics as a new block and then puts the track. What these edits leave pending is
 * written by flush(), which has to run before the commit of the same transaction. A broken line
 * costs only itself, while a store or file that cannot be opened ends the run with an exception.
 */
#include "dump/store_update.h"

#include "dump/block_reader.h"
#include "dump/dump_index.h"
#include "dump/store_file.h"
#include "dump/zstd_codec.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <set>

namespace yuesheng::service {

namespace {

using Json = nlohmann::json;

// A string field; a missing one is def, a wrong type is an error.
std::optional<std::string> textField(const Json& j, const char* name, bool nullable,
                                     std::string& why) {
    // Absent and null both give nullopt, but only the absence of a field that is not nullable sets
    // why. Nothing here clears why, so a caller clears it first and may then test it once after
    // several calls.
    const auto it = j.find(name);
    if (it == j.end() || it->is_null()) {
        if (it == j.end() && !nullable)
            why = std::string("no ") + name;
        return std::nullopt;
    }
    if (!it->is_string()) {
        why = std::string(name) + " is no string";
        return std::nullopt;
    }
    return it->get<std::string>();
}

} // namespace

std::optional<TrackChange> parseChangeLine(std::string_view line, std::string& why) {
    const Json j = Json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
        why = "no JSON object";
        return std::nullopt;
    }
    TrackChange c;
    const auto id = j.find("id");
    // An unsigned number past the range of int64 turns negative in the conversion and fails the
    // same test.
    if (id == j.end() || !id->is_number_integer() || id->get<std::int64_t>() <= 0) {
        why = "no id (a whole number above 0)";
        return std::nullopt;
    }
    c.id = id->get<std::int64_t>();
    // applyUpdateFile hands in the same string line after line, and the tests below take any text
    // in it as a failure: left uncleared, one broken line would fail the good ones after it.
    why.clear();
    for (const auto& [name, field] :
         {std::pair{"trackName", &c.title}, {"artistName", &c.artist}, {"albumName", &c.album}}) {
        std::optional<std::string> v = textField(j, name, false, why);
        // A name given as null sets no why and becomes an empty string; only an absent one or a
        // wrong type fails the line.
        if (!why.empty())
            return std::nullopt;
        *field = v.value_or("");
    }
    c.lyrics.plain = textField(j, "plainLyrics", true, why);
    c.lyrics.synced = textField(j, "syncedLyrics", true, why);
    if (!why.empty())
        return std::nullopt;
    if (const auto d = j.find("duration"); d != j.end() && !d->is_null()) {
        if (!d->is_number()) {
            why = "duration is no number";
            return std::nullopt;
        }
        c.duration = d->get<double>();
    }
    if (const auto i = j.find("instrumental"); i != j.end() && !i->is_null()) {
        if (!i->is_boolean()) {
            why = "instrumental is no boolean";
            return std::nullopt;
        }
        c.instrumental = i->get<bool>();
    }
    // An empty syncedLyrics stays in the change as a present text, yet does not set the flag.
    c.synced = c.lyrics.synced && !c.lyrics.synced->empty();
    return c;
}

// Members are built in the order the class declares them, m_db first, and the others load from it
// or prepare on it. The checks therefore sit in its own initializer: a store that fails one throws
// before another member reads it.
StoreUpdater::StoreUpdater(const std::filesystem::path& store)
    : m_db([&] {
          if (!isCompactStore(store))
              throw std::runtime_error(store.string() + " is no store");
          sqlite::Database db(store, sqlite::OpenMode::ReadWrite);
          // Before the first read: a served store may keep readers out a moment.
          db.setBusyTimeout(std::chrono::seconds(10));
          if (const std::optional<std::string> why = otherStoreForm(db, store))
              throw std::runtime_error(*why);
          if (metaValue(db, "phase") != "done")
              throw std::runtime_error("the import into " + store.string() + " has not finished");
          // A group's changed pages stay in the cache until its commit, none spilled early.
          db.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
          return db;
      }()),
      m_compress(std::make_unique<ZstdCompressor>(loadDictionary(m_db))), m_postings(m_db),
      // A changed track rewrites its block: a level that keeps that quick.
      m_tracks(m_db, "main", loadTrackDictionary(m_db, "main", 9)), m_exact(m_db),
      m_putBlock(m_db.prepare("INSERT INTO blocks (data) VALUES (?1)")) {}

// Defined here because the header only declares ZstdCompressor, and unique_ptr needs the whole
// type to delete it.
StoreUpdater::~StoreUpdater() = default;

// Works out the old entries from the names the track table still holds, so it has to run before
// the track is put or removed. An unknown id has no old entries and gets only additions; a now of
// nullopt gives only removals.
void StoreUpdater::relist(std::int64_t id, const std::optional<TrackIndexEntries>& now) {
    std::optional<TrackIndexEntries> old;
    if (const std::optional<TrackView> t = m_tracks.find(id))
        old = indexEntriesOf(t->name, t->artist, t->album);
    const TrackIndexEntries none;
    const TrackIndexEntries& before = old ? *old : none;
    const TrackIndexEntries& after = now ? *now : none;
    // Only what differs: a track renamed a little, or whose lyrics alone changed, keeps most.
    for (const std::int64_t key : before.exactKeys)
        if (std::find(after.exactKeys.begin(), after.exactKeys.end(), key) == after.exactKeys.end())
            m_exact.remove(key, id);
    for (const std::int64_t key : after.exactKeys)
        if (std::find(before.exactKeys.begin(), before.exactKeys.end(), key) ==
            before.exactKeys.end())
            m_exact.add(key, id);
    // Both lists sorted: one walk over them.
    auto b = before.grams.begin(), a = after.grams.begin();
    // The smaller head is on one side only. With before 3 5 9 and after 5 7: 3 is removed, 5 is
    // kept, 7 is added, and 9 is removed once after has run out.
    while (b != before.grams.end() || a != after.grams.end()) {
        if (a == after.grams.end() || (b != before.grams.end() && *b < *a)) {
            m_postings.remove(*b++, id);
        } else if (b == before.grams.end() || *a < *b) {
            m_postings.add(*a++, id);
        } else {
            ++a;
            ++b;
        }
    }
    m_postings.cover(after.grams, id);
}

void StoreUpdater::apply(const TrackChange& c) {
    const std::int64_t bits = (c.synced ? SyncedLyrics : std::int64_t{0}) |
                              (c.instrumental ? Instrumental : std::int64_t{0});
    // Names as they were (lyrics alone changed): the index entries stay as they are.
    const std::optional<TrackView> was = m_tracks.find(c.id);
    // was is not read past this point, as relist() looks the track up again before it edits the
    // index.
    if (!was || was->name != c.title || was->artist != c.artist || was->album != c.album)
        relist(c.id, indexEntriesOf(c.title, c.artist, c.album));
    StoredTrack t{c.id, c.title, c.artist, c.album, c.duration, bits, std::nullopt, c.lyricsId};
    // A change is a whole record: without either text the track is put with no block, even if it
    // had one before.
    if (c.lyrics.plain || c.lyrics.synced) {
        std::string entry;
        appendEntry(entry, c.id, c.lyrics, LyricsForms::Ours);
        // The compressed bytes are a temporary that lives to the end of this statement, so run()
        // has to stay in it.
        m_putBlock.bindBlob(1, m_compress->compress(entry)).run();
        m_putBlock.reset();
        // Read straight after the insert, before put() can insert a row of its own and change the
        // answer.
        t.block = m_db.lastInsertRowid();
    }
    m_tracks.put(t);
}

// The index goes first: once the track is out of the table, its names could no longer be found to
// undo their entries.
void StoreUpdater::remove(std::int64_t id) {
    relist(id, std::nullopt);
    m_tracks.remove(id);
}

void StoreUpdater::flush() {
    m_postings.flush();
    m_exact.flush();
    m_tracks.flush();
}

UpdateSummary applyUpdateFile(const std::filesystem::path& store, const std::filesystem::path& file,
                              const std::function<void(const std::string&)>& log) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + file.string());
    StoreUpdater updater(store);
    UpdateSummary s;
    std::string line, why;
    // Declared after updater, so an exception destroys the transaction while its database is still
    // open.
    std::optional<sqlite::Transaction> group;
    std::size_t grouped = 0;
    auto opened = std::chrono::steady_clock::now();
    // The flush belongs inside the transaction, or index and tracks would be committed apart. The
    // reset lets the next good line open a new group.
    const auto commit = [&] {
        updater.flush();
        group->commit();
        group.reset();
    };
    for (std::int64_t number = 1; std::getline(in, line); ++number) {
        // Blank lines still count in number, so that a logged number matches the file. The \r is
        // there for files with CRLF ends, which a binary read keeps.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        const std::optional<TrackChange> change = parseChangeLine(line, why);
        if (!change) {
            log(file.string() + " line " + std::to_string(number) + ": " + why + "; skipped");
            ++s.broken;
            continue;
        }
        // Opened only for a line that parsed, so a run of broken lines alone starts no
        // transaction.
        if (!group) {
            group.emplace(updater.db());
            grouped = 0;
            opened = std::chrono::steady_clock::now();
        }
        updater.apply(*change);
        ++s.applied;
        if (++grouped >= updateGroupLines ||
            std::chrono::steady_clock::now() - opened >= updateGroupTime)
            commit();
    }
    // The rest of a group that reached neither bound: 2500 lines applied quickly make groups of
    // 1000, 1000 and this one of 500.
    if (group)
        commit();
    return s;
}

} // namespace yuesheng::service
