/*
 * Builds the search index of a dump in stages that an interrupted import can take up again. Tracks
 * are folded into sorted run files, the runs are merged by key into posting lists for common
 * tokens and into spill files for rare ones, the common 2-grams are cut down, and last the rare
 * and exact rows are written. The meta table records how far this got: "merged" exists once all
 * runs are written, "spilled" gives the file lengths that count, and "filled" marks the 2-grams'
 * pass. Each mark is committed in the same transaction as the rows it describes, which is what
 * makes resuming work.
 */
#include "dump/import_index.h"

#include "dump/dump_index.h"
#include "dump/dump_postings.h"
#include "dump/exact_buckets.h"
#include "dump/gram_covers.h"
#include "dump/index_run_maker.h"
#include "dump/index_runs.h"
#include "dump/rare_lists.h"
#include "store/grams.h"
#include "store/index_file.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <future>
#include <queue>
#include <sstream>

namespace yuesheng::service {

namespace fs = std::filesystem;
using namespace index_runs;

namespace {

// The spills: by the high bits of the key's hash, which are the high bits of its row of
// rare too (rare_lists.h: at least 8 bits), so that the spills in order are the rows in
// order.
constexpr int spillBits = 4;
// The "spilled" record holds one length per spill, so a build can only be resumed with the same
// number of them.
constexpr std::size_t spills = std::size_t{1} << spillBits;

// A missing key and an empty value differ: "merged" is present but empty when the runs are
// complete and no key has been merged yet.
std::optional<std::string> meta(sqlite::Database& db, std::string_view key) {
    sqlite::Statement get = db.prepare("SELECT value FROM meta WHERE key = ?1");
    get.bind(1, key);
    if (!get.step())
        return std::nullopt;
    return get.columnText(0);
}

// Opens no transaction of its own, so that a mark written inside the caller's is committed or lost
// together with the rows it speaks of.
void setMeta(sqlite::Database& db, std::string_view key, const std::string& value) {
    sqlite::Statement put = db.prepare("INSERT OR REPLACE INTO meta VALUES (?1, ?2)");
    put.bind(1, key).bind(2, value).run();
}

fs::path spillFile(const fs::path& folder, std::size_t i) {
    return folder / ("rare-" + std::to_string(i) + ".spill");
}

// The rows of rare that one spill's entries (its first `bytes`) make, in order: (row, its
// bytes). A spill's rows are its own (spillBits), so that spills made into rows apart, on
// threads, and written one after another are the rows in order.
std::vector<std::pair<std::int64_t, std::string>>
spillRows(const fs::path& file, std::uint64_t bytes, const RareRows& form) {
    // The file may be longer than `bytes`: what lies past them was written after the last recorded
    // step and does not count.
    std::string all(bytes, '\0');
    std::ifstream in(file, std::ios::binary);
    if (!in.read(all.data(), static_cast<std::streamsize>(all.size())))
        throw std::runtime_error("a spill of the index build is cut off");
    // (row, key, ids) of each entry, in the order of rare's rows.
    std::vector<std::tuple<std::int64_t, std::string, std::vector<std::int64_t>>> entries;
    const std::string_view view(all);
    for (std::size_t at = 0; at < view.size();) {
        std::uint64_t length = 0;
        // The length is compared with what is left rather than added to `at`, so that a huge value
        // cannot overflow the sum.
        if (!nextVarint(view, at, length) || length > view.size() - at)
            throw std::runtime_error("a spill of the index build is damaged");
        // The form must be the one merge() wrote the entry with: 0 bits, since the number of rows
        // was not known then, and the same span.
        std::vector<RareList> e = decodeRare(view.substr(at, length), 0, {0, form.span});
        at += length;
        if (e.size() != 1)
            throw std::runtime_error("a spill of the index build is damaged");
        const std::int64_t bucket = rareBucket(e[0].key, form.bits);
        entries.emplace_back(bucket, std::move(e[0].key), std::move(e[0].ids));
    }
    // The spill holds its entries in key order, while the rows go by hash. Sorting by row first
    // brings each row's entries together, with their keys ascending inside it.
    std::sort(entries.begin(), entries.end());
    std::vector<std::pair<std::int64_t, std::string>> rows;
    for (std::size_t j = 0; j < entries.size();) {
        const std::int64_t bucket = std::get<0>(entries[j]);
        std::string row;
        // The inner loop moves j past all entries of the row, so the outer one has no step of its
        // own. They are encoded again here, now with the real row bits.
        for (; j < entries.size() && std::get<0>(entries[j]) == bucket; ++j)
            appendRare(row, std::get<1>(entries[j]), std::get<2>(entries[j]), form);
        rows.emplace_back(bucket, std::move(row));
    }
    return rows;
}

// The merge's place: the last key done (hex) and the spills' entries and lengths.
struct MergeState {
    // Empty while nothing has been merged, which merge() takes as a start from the first key.
    std::string after;
    std::size_t runs = 0;
    std::int64_t rareEntries = 0;
    std::vector<std::uint64_t> spillBytes = std::vector<std::uint64_t>(spills, 0);

    // The runs, the rare entries, then one length per spill in order, parted by spaces; read()
    // relies on this order.
    std::string spilled() const {
        std::string s = std::to_string(runs) + " " + std::to_string(rareEntries);
        for (const std::uint64_t b : spillBytes)
            s += " " + std::to_string(b);
        return s;
    }
    static MergeState read(sqlite::Database& db) {
        MergeState m;
        m.after = meta(db, "merged").value_or("");
        // Without a record the stream ends after the two zeros, and the spills' lengths stay at
        // the 0 they were made with.
        std::istringstream in(meta(db, "spilled").value_or("0 0"));
        in >> m.runs >> m.rareEntries;
        for (std::uint64_t& b : m.spillBytes)
            in >> b;
        return m;
    }
    /// The files it counts on are there: its runs, and its spills at least as long.
    bool filesThere(const fs::path& folder) const {
        // The count must match exactly: with a run gone, the lists would lack its tracks.
        if (wholeRuns(folder).size() != runs)
            return false;
        for (std::size_t i = 0; i < spills; ++i) {
            std::error_code ec;
            const std::uintmax_t size = fs::file_size(spillFile(folder, i), ec);
            // A longer file is accepted because merge() cuts it back to the recorded length, and a
            // missing one with no recorded bytes because merge() creates it.
            if (spillBytes[i] > 0 && (ec || size < spillBytes[i]))
                return false;
        }
        return true;
    }
    // Two rows that are only right together, so callers hold a transaction around this.
    void record(sqlite::Database& db) const {
        setMeta(db, "merged", after);
        setMeta(db, "spilled", spilled());
    }
};

class Build {
  public:
    // The options and the log are kept as references and must outlive the build.
    Build(const ImportIndexOptions& o, const std::function<void(const std::string&)>& log)
        : m_o(o), m_log(log), m_index(o.index, sqlite::OpenMode::ReadWrite) {
        // A negative cache_size is in KiB, so this is a page cache of 64 MiB.
        m_index.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
        sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
        // max(id) of an empty table is null, which becomes 0 here.
        m_lastId = dump.queryInt("SELECT max(id) FROM tracks").value_or(0);
        m_dumpLastId = m_lastId;
    }

    bool run() {
        fs::create_directories(m_o.runs);
        using Clock = std::chrono::steady_clock;
        const auto seconds = [](Clock::time_point from) {
            char text[16];
            std::snprintf(text, sizeof text, "%.1f",
                          std::chrono::duration<double>(Clock::now() - from).count());
            return std::string(text);
        };
        auto start = Clock::now();
        // "merged" promises runs and spills that live outside the database. If they no longer
        // match it, the merge cannot go on, and the lists written so far are dropped with the
        // marks.
        if (meta(m_index, "merged") && !MergeState::read(m_index).filesThere(m_o.runs)) {
            m_log("the files of the index build in " + m_o.runs.string() +
                  " are gone: the index is built again");
            sqlite::Transaction t(m_index);
            m_index.exec("DELETE FROM postings; DELETE FROM counts;"
                         "DELETE FROM meta WHERE key IN ('merged', 'spilled', 'filled')");
            t.commit();
            fs::remove_all(m_o.runs);
            fs::create_directories(m_o.runs);
        }
        if (!meta(m_index, "merged")) {
            if (wholeRuns(m_o.runs).empty()) {
                // What a build through the gram table (an earlier version's) wrote of the
                // lists; its own tables go at the end.
                sqlite::Transaction t(m_index);
                m_index.exec("DELETE FROM postings; DELETE FROM counts");
                t.commit();
            }
            if (!makeRuns())
                return false;
            // Recorded only after makeRuns() has reached the end of the tracks. Until then
            // "merged" is absent, and a new start goes on making runs after the last whole one.
            MergeState state;
            state.runs = wholeRuns(m_o.runs).size();
            sqlite::Transaction t(m_index);
            state.record(m_index);
            t.commit();
            m_log("index: the runs took " + seconds(start) + " s");
        }
        start = Clock::now();
        // Called even when an earlier import finished the merge: it then skips every key, but
        // still sets m_reached and raises m_lastId for the steps below.
        if (!merge())
            return false;
        m_log("index: their merge into the lists took " + seconds(start) + " s");
        start = Clock::now();
        // Once: the pass writes postings again, and an import resumed after it would write
        // them elsewhere in the file.
        if (!meta(m_index, "filled")) {
            // The rewritten lists and the "filled" mark are committed together, so a stop in
            // between leaves neither and the pass starts afresh.
            sqlite::Transaction t(m_index);
            writeCovers(m_index, m_lastId, m_log);
            setMeta(m_index, "filled", "1");
            t.commit();
        }
        m_log("index: the 2-grams' residuals took " + seconds(start) + " s");
        start = Clock::now();
        writeRows();
        m_log("index: the rare lists' and the exact keys' rows took " + seconds(start) + " s");
        return true;
    }

  private:
    bool makeRuns();
    bool merge();
    void writeRows();
    // The rare rows' span, and the spills': the dump's greatest id, the same in an import
    // resumed.
    std::int64_t rareSpan() const { return std::max<std::int64_t>(m_dumpLastId, 1); }

    const ImportIndexOptions& m_o;
    const std::function<void(const std::string&)>& m_log;
    sqlite::Database m_index;
    // Raised to the runs' greatest id and used for the lists' density. The rare entries take
    // m_dumpLastId instead, as they must be decoded with the very span they were encoded with.
    std::int64_t m_lastId = 0;
    std::int64_t m_dumpLastId = 0;
    std::int64_t m_reached = 0; // the greatest id of the runs
};

bool Build::makeRuns() {
    std::vector<Run> runs = wholeRuns(m_o.runs);
    // The last whole run tells where to go on; the tracks after it are read again, whatever had
    // been folded of them.
    std::int64_t reached = runs.empty() ? 0 : runs.back().lastId;
    std::size_t number = runs.size();
    if (reached > 0)
        m_log("indexing goes on after track " + std::to_string(reached));
    sqlite::Database dump(m_o.dump, sqlite::OpenMode::ReadOnlyMapped);
    sqlite::Statement read = dump.prepare("SELECT id, name, artist_name, album_name FROM tracks "
                                          "WHERE id > ?1 ORDER BY id LIMIT ?2");
    RunMaker maker(m_o.threads);
    // Uses the one statement `read` on either this thread or the async one, never both at once: a
    // pending batch is taken with get() before another is asked for. On an early return the
    // future, declared after the statement, is destroyed first and waits for its thread.
    const auto readAfter = [&](std::int64_t after) {
        std::vector<NamedTrack> tracks;
        const sqlite::Done done(read);
        read.bind(1, after).bind(2, static_cast<std::int64_t>(m_o.batchTracks));
        while (read.step())
            tracks.push_back(
                {read.columnInt(0), read.columnText(1), read.columnText(2), read.columnText(3), 0});
        return tracks;
    };
    // The next batch read while one is folded.
    std::future<std::vector<NamedTrack>> next;
    for (bool more = true; more;) {
        // Asked only between runs, so a stop waits until the current run is written and loses none
        // of its tracks.
        if (m_o.keepGoing && !m_o.keepGoing())
            return false;
        // A run: whole batches up to runTracks, written at once.
        std::size_t inRun = 0;
        // With runTracks 1000 and batches of 400, a run takes three batches, 1200 tracks, since
        // the size is tested before each batch.
        while (more && inRun < m_o.runTracks) {
            const std::vector<NamedTrack> tracks = next.valid() ? next.get() : readAfter(reached);
            // A short batch is the last. With batches of 1000, 2500 tracks end at the one of 500,
            // while 2000 need a third, empty read, which the break below handles.
            more = tracks.size() == m_o.batchTracks;
            if (tracks.empty())
                break;
            reached = tracks.back().id;
            inRun += tracks.size();
            // Started only after `reached` has moved on, because the next batch begins right after
            // that id.
            if (more)
                next = std::async(std::launch::async, readAfter, reached);
            maker.fold(tracks);
            if (m_o.progress)
                m_o.progress(reached);
        }
        if (inRun > 0)
            maker.write(m_o.runs, runName(number++, reached));
    }
    m_lastId = std::max(m_lastId, reached);
    return true;
}

bool Build::merge() {
    MergeState state = MergeState::read(m_index);
    const std::string after = tokenKey(state.after);
    std::vector<std::unique_ptr<FileWriter>> spill;
    for (std::size_t i = 0; i < spills; ++i) {
        const fs::path file = spillFile(m_o.runs, i);
        // resize_file fails on a file that does not exist, so an empty one is made first.
        if (!fs::exists(file))
            std::ofstream(file, std::ios::binary);
        fs::resize_file(file, state.spillBytes[i]); // past the last commit: written again
        spill.push_back(std::make_unique<FileWriter>(file, true));
    }
    std::vector<std::unique_ptr<RunCursor>> runs;
    for (const Run& r : wholeRuns(m_o.runs)) {
        runs.push_back(std::make_unique<RunCursor>(r.grams));
        m_lastId = std::max(m_lastId, r.lastId);
        m_reached = r.lastId;
        RunCursor& c = *runs.back();
        // Passes over the keys that a former import committed. Taking one of them again would
        // insert its list twice or spill it a second time.
        while (!state.after.empty() && c.valid() && c.key() <= after)
            c.skipIds();
    }
    // Least key first; of one key, the earlier run first.
    const auto later = [&](std::size_t a, std::size_t b) {
        // The queue keeps its greatest element on top, so the order is turned round. Equal keys go
        // by run number because later runs hold greater ids: run 0 with 3, 9 and run 1 with 12
        // give 3, 9, 12, ascending without a sort.
        const int c = runs[a]->key().compare(runs[b]->key());
        return c > 0 || (c == 0 && a > b);
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
    for (std::size_t i = 0; i < runs.size(); ++i)
        if (runs[i]->valid())
            heads.push(i);

    sqlite::Statement put = m_index.prepare("INSERT INTO postings VALUES (?1, ?2, ?3)");
    sqlite::Statement count = m_index.prepare("INSERT OR REPLACE INTO counts VALUES (?1, ?2)");
    std::vector<std::int64_t> ids;
    std::string key, entry;
    while (!heads.empty()) {
        if (m_o.keepGoing && !m_o.keepGoing())
            return false;
        // One transaction for up to tokensPerStep keys; a stop or failure costs at most the step
        // under way.
        sqlite::Transaction t(m_index);
        for (std::size_t tokens = 0; tokens < m_o.tokensPerStep && !heads.empty(); ++tokens) {
            key = runs[heads.top()]->key();
            ids.clear();
            while (!heads.empty() && runs[heads.top()]->key() == key) {
                const std::size_t r = heads.top();
                // Taken out of the queue before takeIds moves the run to its next key, since
                // changing a key inside the queue would break its order.
                heads.pop();
                runs[r]->takeIds(ids);
                if (runs[r]->valid())
                    heads.push(r);
            }
            // A token with exactly rareTracks ids still counts as rare.
            if (ids.size() > rareTracks) {
                writeList(put, count, key, ids, m_lastId);
                continue;
            }
            entry.clear();
            appendRare(entry, key, ids, {0, rareSpan()}); // its row's bits not known yet
            // The top four bits of the 64-bit hash choose the spill: a hash that begins with hex A
            // goes to spill 10.
            FileWriter& to = *spill[rareHash(key) >> (64 - spillBits)];
            // The length in front lets spillRows() cut the file into entries again without
            // decoding them first.
            to.varint(entry.size());
            to.bytes(entry);
            ++state.rareEntries;
        }
        // `key` is the last one done in this step, kept as hex so that it can be stored as text.
        state.after.clear();
        appendHex(state.after, key);
        // The spills are committed before the database. A stop between the two leaves files longer
        // than recorded, which the next merge cuts back; the other way round, the record could
        // promise bytes that were never written.
        for (std::size_t i = 0; i < spills; ++i) {
            spill[i]->commit();
            state.spillBytes[i] = spill[i]->size();
        }
        state.record(m_index);
        t.commit();
    }
    return true;
}

void Build::writeRows() {
    const MergeState state = MergeState::read(m_index);
    // Covers everything down to the "built" mark, so the index never shows some of these rows
    // without the others.
    sqlite::Transaction t(m_index);
    {
        // The row bits follow from the final number of rare entries, which is why these rows have
        // to wait for the whole merge.
        const RareRows form{packedRowBits(state.rareEntries), rareSpan()};
        m_index.exec("DELETE FROM rare");
        sqlite::Statement put = m_index.prepare("INSERT INTO rare VALUES (?1, ?2)");
        // The spills made into rows on as many threads as the build has, a few ahead of the
        // one written: this thread mostly writes.
        std::deque<std::future<std::vector<std::pair<std::int64_t, std::string>>>> ahead;
        std::size_t asked = 0;
        for (std::size_t i = 0; i < spills; ++i) {
            // At least one spill is asked for even with threads at 0; otherwise front() below
            // would meet an empty queue.
            for (; asked < spills && ahead.size() < std::max<std::size_t>(m_o.threads, 1); ++asked)
                ahead.push_back(std::async(std::launch::async, spillRows,
                                           spillFile(m_o.runs, asked), state.spillBytes[asked],
                                           form));
            // Results are taken in the order of the spills, whichever thread ends first, so rare
            // is filled by ascending row. An exception from spillRows() comes out here.
            const auto rows = ahead.front().get();
            ahead.pop_front();
            for (const auto& [bucket, row] : rows) {
                put.bind(1, bucket).bindBlob(2, row).run();
                put.reset();
            }
        }
        // Finding a key's row takes the bits and decoding it takes the span, so both are stored
        // along with the rows.
        setMeta(m_index, "rare_bits", std::to_string(form.bits));
        setMeta(m_index, "rare_span", std::to_string(form.span));
    }
    {
        // The runs' exact pairs merged: no pair is in two runs (their ids differ).
        struct Cursor {
            std::unique_ptr<FileReader> in;
            std::uint64_t left = 0;
            std::pair<std::int64_t, std::int64_t> at{0, 0}; // (key, id)
            bool next() {
                std::uint64_t dKey = 0, id = 0;
                if (left == 0 || !in->varint(dKey) || !in->varint(id))
                    return false;
                --left;
                // Keys are stored as differences but ids in full, since an id may fall when the
                // key changes: (5,7), (5,9), (8,2) are read from 5 7 0 9 3 2.
                at = {at.first + static_cast<std::int64_t>(dKey), static_cast<std::int64_t>(id)};
                return true;
            }
        };
        std::vector<Cursor> cursors;
        std::int64_t pairs = 0;
        for (const Run& r : wholeRuns(m_o.runs)) {
            Cursor c{std::make_unique<FileReader>(r.exact, 1 << 16)};
            // The file begins with its number of pairs, which must be read before the first
            // next().
            c.in->varint(c.left);
            pairs += static_cast<std::int64_t>(c.left);
            // A run without pairs gets no cursor, so each one in the queue below has a pair ready.
            if (c.next())
                cursors.push_back(std::move(c));
        }
        const auto later = [&](std::size_t a, std::size_t b) {
            return cursors[b].at < cursors[a].at;
        };
        std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heads(later);
        for (std::size_t i = 0; i < cursors.size(); ++i)
            heads.push(i);
        // Hands out the least pair of all cursors, then moves that cursor on and puts it back if
        // it has more. Pairs thus come in order of (key, id), as writeExactRows() requires.
        writeExactRows(m_index, pairs, [&](std::int64_t& key, std::int64_t& id) {
            if (heads.empty())
                return false;
            const std::size_t c = heads.top();
            heads.pop();
            std::tie(key, id) = cursors[c].at;
            if (cursors[c].next())
                heads.push(c);
            return true;
        });
    }
    setMeta(m_index, "reached", std::to_string(m_reached));
    setMeta(m_index, "posted", state.after);
    // The progress marks go in the same commit that sets "built", so a finished index has none
    // left. "built" is only updated, so its row must already exist.
    m_index.exec("DROP TABLE IF EXISTS grams; DROP TABLE IF EXISTS gram_counts;"
                 "DROP TABLE IF EXISTS exact_keys; DROP TABLE IF EXISTS rare_build;"
                 "DELETE FROM meta WHERE key IN ('merged', 'spilled', 'filled');"
                 "UPDATE meta SET value = '1' WHERE key = 'built'");
    t.commit();
    // Run after the commit, since a checkpoint cannot be done inside a write transaction. The
    // vacuum can give back the pages of the dropped tables, and TRUNCATE then empties the
    // write-ahead log.
    m_index.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)");
}

} // namespace

// False means that keepGoing asked for a stop; the runs folder then stays, for the next call to
// resume from. It is removed only after the index is complete, and a failure to remove it is
// ignored.
bool buildImportIndex(const ImportIndexOptions& options,
                      const std::function<void(const std::string&)>& log) {
    Build build(options, log);
    if (!build.run())
        return false;
    std::error_code ec;
    fs::remove_all(options.runs, ec);
    return true;
}

} // namespace yuesheng::service
