#include "dump/dump_store.h"

#include "dump/block_reader.h"
#include "dump/dump_index.h"
#include "dump/dump_lyrics.h"
#include "dump/dump_postings.h"
#include "dump/dump_reader.h"
#include "dump/posting_rows.h"
#include "dump/store_file.h"
#include "store/index_file.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <set>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// The columns the service reads; a dump may have more.
const std::vector<std::pair<std::string, std::vector<std::string>>> requiredColumns = {
    {"tracks", {"id", "name", "artist_name", "album_name", "duration", "last_lyrics_id"}},
    {"lyrics",
     {"id", "plain_lyrics", "synced_lyrics", "track_id", "has_synced_lyrics", "instrumental"}},
};

// Fails early and by name, so that a wrong file is told at the start and not by the first search.
void checkDump(const fs::path& dump) {
    // With an error code the test doesn't throw: a path that can't be examined is told as a
    // missing file.
    std::error_code ec;
    if (!fs::is_regular_file(dump, ec))
        throw DumpError("cannot open the dump " + dump.string() + ": no such file");
    try {
        sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
        sqlite::Statement info = db.prepare("SELECT name FROM pragma_table_info(?1)");
        for (const auto& [table, columns] : requiredColumns) {
            info.bind(1, table);
            std::set<std::string> present;
            while (info.step())
                present.insert(info.columnText(0));
            info.reset();
            if (present.empty())
                throw DumpError(dump.string() + " is no lyrics database dump: it has no table " +
                                table);
            std::string missing;
            for (const std::string& c : columns)
                if (!present.contains(c))
                    missing += (missing.empty() ? "" : ", ") + c;
            if (!missing.empty())
                throw DumpError(dump.string() + " is no lyrics database dump: its table " + table +
                                " lacks " + missing);
        }
    } catch (const sqlite::SqliteError& e) {
        throw DumpError("cannot read the dump " + dump.string() + ": " + e.what());
    }
}

// BEGIN on construction, COMMIT (a read ends so) on destruction: the reader's statements,
// prepared once, not parsed again for each read.
class ReadTransaction {
  public:
    ReadTransaction(sqlite::Statement& begin, sqlite::Statement& commit) : m_commit(commit) {
        const sqlite::Done done(begin);
        begin.run();
    }
    ~ReadTransaction() {
        try {
            const sqlite::Done done(m_commit);
            m_commit.run();
        } catch (const sqlite::SqliteError&) {
            // A read has nothing to keep; SQLite ended it already.
        }
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

  private:
    sqlite::Statement& m_commit;
};

// Readers idle five seconds are closed but one, which rests, and the heap is trimmed then:
// the idle service comes back to about the memory it started with. (Under a load that
// leaves a few of them idle now and then, a shorter time closes and opens them over and
// over, and the heap grows with what each leaves behind.)
ReaderPoolOptions readerRules() {
    ReaderPoolOptions o;
    o.maxReaders = DumpStore::maxReaders;
    o.idleTime = std::chrono::milliseconds(5000);
    o.trimHeapAtRest = true;
    return o;
}

// A dump's row's forms, made for the candidate: its views last only until the next row.
struct OwnForms {
    std::string title, singer, foldedTitle, foldedSinger, album;
};

// A kept candidate. Its texts are views into a store's block it holds, or into own.
struct Hit {
    std::int64_t id = 0;
    MatchRank rank = MatchRank::Partial;
    std::string_view title, singer; // repaired
    std::string_view foldedTitle, foldedSinger;
    std::string_view album; // as read: repaired only when answered; a block's read then
    double duration = 0;
    std::optional<std::int64_t> bits; // the flags, when the statement read them
    std::shared_ptr<const TrackBlockCache::Block> block;
    std::size_t at = 0;                          // in block
    std::shared_ptr<const CandidateForms> forms; // in place of block
    std::unique_ptr<OwnForms> own;
};

} // namespace

DumpStore::DumpStore(DumpStoreOptions options, std::function<void(const std::string&)> log)
    : m_options(std::move(options)), m_log(std::move(log)),
      m_compact(isCompactStore(m_options.dump)),
      m_postingRows(std::make_shared<PostingRows>(postingRowBytes)),
      m_readers(readerRules(), [this] {
          auto r = std::make_unique<Reader>(m_options, m_dictionary, m_trackDictionary, m_blocks,
                                            m_trackBlocks, m_candidates);
          r->postingRows = m_postingRows;
          return r;
      }) {
    if (m_compact) {
        try {
            sqlite::Database store(m_options.dump, sqlite::OpenMode::ReadOnly);
            if (const std::optional<std::string> why = otherStoreForm(store, m_options.dump))
                throw DumpError(*why);
            if (metaValue(store, "phase") != "done")
                throw DumpError("the import into " + m_options.dump.string() +
                                " has not finished: run it again to go on");
            if (metaValue(store, "format") != dumpIndexFormat())
                throw DumpError("the store " + m_options.dump.string() +
                                " was made by another version: import it again");
            m_dictionary = loadDictionary(store);
            // Digested for reading only: a low level keeps its compression tables small.
            m_trackDictionary = loadTrackDictionary(store, "main", 1);
            m_blocks = std::make_shared<BlockCache>(blockCacheBytes, lyricsEntryBytes);
            m_trackBlocks = std::make_shared<TrackBlockCache>(trackCacheBytes);
            m_candidates = std::make_shared<CandidateCache>(candidateCacheBytes);
        } catch (const std::exception& e) {
            if (dynamic_cast<const DumpError*>(&e))
                throw;
            throw DumpError("cannot read the store " + m_options.dump.string() + ": " + e.what());
        }
        m_indexed = true;
        return;
    }
    checkDump(m_options.dump);
    const std::optional<std::int64_t> reached = openIndex(dumpIdentity(m_options.dump));
    if (!reached) {
        m_indexed = true;
        return;
    }
    m_builder = std::make_unique<DumpIndexBuilder>(m_options.dump, m_options.indexFile, *reached,
                                                   m_options.batchTracks, m_log, [this] {
                                                       std::lock_guard lock(m_indexedMutex);
                                                       m_indexed = true;
                                                       m_indexedChanged.notify_all();
                                                   });
}

// The builder is told to stop before the members go, since its callback uses the mutex and
// condition of this object.
DumpStore::~DumpStore() {
    stopIndexing();
    if (m_remaker.joinable())
        m_remaker.join();
}

// Without a builder, as for a store or a finished index, there is nothing to stop.
void DumpStore::stopIndexing() {
    if (m_builder)
        m_builder->stop();
}

// Answers true at once when the index is ready already, and false when the time runs out first.
// The predicate also covers wakings without cause.
bool DumpStore::waitUntilIndexed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(m_indexedMutex);
    return m_indexedChanged.wait_for(lock, timeout, [this] { return m_indexed; });
}

std::vector<FoundSong> DumpStore::search(const Query& query, std::size_t limit) {
    return find(query, limit, Match::TitleAndSinger);
}

std::vector<FoundSong> DumpStore::searchWithAlbum(const Query& query, std::size_t limit) {
    return find(query, limit, Match::WithAlbum);
}

std::vector<FoundSong> DumpStore::searchExact(const Query& query, std::size_t limit) {
    return find(query, limit, Match::Exact);
}

std::vector<FoundSong> DumpStore::find(const Query& query, std::size_t limit, Match match) {
    if (query.empty() || limit == 0)
        return {};
    const bool everyWord = match != Match::Exact;
    std::vector<FoundSong> found;
    try {
        const auto r = reader();
        // One read of the index for all the statements below, not one each.
        const ReadTransaction read(r->begin, r->commit);
        std::vector<Hit> hits;
        // The candidates of the exact ranks considered, ascending: the later steps come in
        // ascending ids, each once, so only these can come again (a hash of every id seen
        // cost an allocation each).
        std::vector<std::int64_t> exact;
        bool byKey = true; // considering the exact ranks' candidates
        const auto seen = [&](std::int64_t id) {
            return std::binary_search(exact.begin(), exact.end(), id);
        };
        // A candidate, the row of a statement that answers (id, title, singer): kept when
        // it matches.
        const auto consider = [&](const CandidateRow& row) {
            if (byKey)
                exact.push_back(row.id);
            Hit h;
            std::string_view foldedAlbum;
            if (row.forms) {
                // Kept from a search before.
                const CandidateForms& f = **row.forms;
                h.title = f.title();
                h.singer = f.singer();
                h.foldedTitle = f.foldedTitle();
                h.foldedSinger = f.foldedSinger();
                if (match == Match::WithAlbum)
                    foldedAlbum = f.foldedAlbum();
                h.album = f.album();
            } else if (row.block) {
                // A store's: the forms made once for its block, kept in the cache.
                const TrackForms& f = (*row.block)->forms(row.at);
                h.title = f.title();
                h.singer = f.singer();
                h.foldedTitle = f.foldedTitle();
                h.foldedSinger = f.foldedSinger();
                // A page's search matches in titles and singers only: no album folded.
                if (match == Match::WithAlbum)
                    foldedAlbum = (*row.block)->foldedAlbum(row.at);
            } else {
                h.own = std::make_unique<OwnForms>();
                OwnForms& o = *h.own;
                o.title = repairUtf8(std::string(row.title));
                o.singer = repairUtf8(std::string(row.singer));
                o.foldedTitle = foldedText(o.title);
                o.foldedSinger = foldedText(o.singer);
                o.album = row.album;
                h.title = o.title;
                h.singer = o.singer;
                h.foldedTitle = o.foldedTitle;
                h.foldedSinger = o.foldedSinger;
                h.album = o.album;
            }
            if (h.foldedTitle.empty())
                return false;
            std::string ownAlbum;
            if (match == Match::WithAlbum && !row.block && !row.forms)
                foldedAlbum = ownAlbum = foldedText(repairUtf8(std::string(h.album)));
            const std::optional<MatchRank> rank =
                query.rank(h.foldedTitle, h.foldedSinger,
                           match == Match::WithAlbum ? foldedAlbum : std::string_view());
            if (!rank || (!everyWord && *rank == MatchRank::Partial))
                return false;
            h.id = row.id;
            h.rank = *rank;
            h.duration = row.duration;
            h.bits = row.bits;
            if (row.forms)
                h.forms = *row.forms;
            else if (row.block) {
                h.block = *row.block;
                h.at = row.at;
            }
            hits.push_back(std::move(h));
            return true;
        };
        // The rows of candidates (those not seen yet) in the order of ids, until kept
        // reaches the budget.
        const auto readCandidates = [&](const std::vector<std::int64_t>& ids, std::size_t& kept) {
            std::vector<std::int64_t> fresh;
            for (const std::int64_t id : ids)
                if (!seen(id))
                    fresh.push_back(id);
            r->rowsOf(fresh, [&](const CandidateRow& row) {
                kept += consider(row);
                return kept < matchBudget;
            });
        };
        const bool written = r->listsWritten();
        // The exact ranks first (by key, whatever the words' frequency), then every word.
        {
            std::size_t kept = 0;
            std::vector<std::int64_t> ids =
                r->exactIds(exactKey(query.normalised()), candidateBudget, written);
            std::sort(ids.begin(), ids.end());
            ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
            readCandidates(ids, kept);
            byKey = false;
        }
        if (everyWord) {
            const std::vector<std::string> tokens = selectiveTokens(
                query, [&](const std::string& token) { return r->tracksHolding(token, written); });
            // No tokens: a word of the query is in no track.
            if (!tokens.empty() && !written) {
                sqlite::Statement& run = r->gramTable();
                const sqlite::Done done(run);
                run.bind(1, gramTableMatch(tokens))
                    .bind(2, static_cast<std::int64_t>(candidateBudget));
                for (std::size_t kept = 0; kept < matchBudget && run.step();)
                    if (const CandidateRow row = candidateRow(run); !seen(row.id))
                        kept += consider(row);
            } else if (!tokens.empty()) {
                std::vector<PostingCursor> lists;
                for (std::size_t i = 0; i < tokens.size(); ++i)
                    lists.push_back(r->lists().cursor(tokens[i], i));
                // The candidates in steps of about the matches still wanted, so that the
                // lists are read no further than the budget needs; each step's rows with
                // one statement, not one each.
                std::size_t taken = 0, kept = 0;
                std::int64_t from = PostingCursor::least;
                while (kept < matchBudget && taken < candidateBudget) {
                    const std::size_t ask =
                        std::min(candidateBudget - taken, (matchBudget - kept) * 5 / 4 + 16);
                    const std::vector<std::int64_t> step = intersect(lists, ask, from);
                    if (step.empty())
                        break;
                    taken += step.size();
                    from = step.back() + 1;
                    readCandidates(step, kept);
                    if (step.size() < ask)
                        break; // the lists' end
                }
            }
        }

        std::vector<const Hit*> order;
        for (const Hit& h : hits)
            order.push_back(&h);
        const auto best =
            order.begin() + static_cast<std::ptrdiff_t>(std::min(limit, order.size()));
        std::partial_sort(order.begin(), best, order.end(), [](const Hit* a, const Hit* b) {
            return std::tie(a->rank, a->foldedTitle, a->foldedSinger, a->id) <
                   std::tie(b->rank, b->foldedTitle, b->foldedSinger, b->id);
        });
        // The rest of each record only for those answered.
        for (auto it = order.begin(); it != best; ++it) {
            const Hit& h = **it;
            FoundSong f;
            f.rank = h.rank;
            f.record.id = h.id;
            f.record.title = std::string(h.title);
            f.record.singer = std::string(h.singer);
            f.record.album =
                repairUtf8(std::string(h.block ? h.block->packed.album(h.at) : h.album));
            f.record.duration = h.duration;
            std::optional<std::int64_t> bits = (*it)->bits;
            if (!bits && r->flags) {
                const sqlite::Done done(*r->flags);
                if (r->flags->bind(1, f.record.id).step())
                    bits = r->flags->columnInt(0);
            }
            f.record.synced = (bits.value_or(0) & SyncedLyrics) != 0;
            f.record.instrumental = (bits.value_or(0) & Instrumental) != 0;
            found.push_back(std::move(f));
        }
    } catch (const sqlite::SqliteError& e) {
        m_log("searching " + m_options.dump.string() + " failed: " + e.what());
        throw StoreUnavailable("the dump cannot be searched: " + std::string(e.what()));
    }
    return found;
}

template <class Value, class Read>
std::vector<std::optional<Value>> DumpStore::readRows(const std::vector<std::int64_t>& ids,
                                                      std::string_view what, Read read) {
    std::vector<std::optional<Value>> rows(ids.size());
    if (ids.empty())
        return rows;
    std::size_t i = 0;
    try {
        const auto r = reader();
        // One read for all: a track an update writes meanwhile is seen whole or not at all.
        const ReadTransaction snapshot(r->begin, r->commit);
        for (; i < ids.size(); ++i)
            rows[i] = read(r.get(), ids[i]);
    } catch (const sqlite::SqliteError& e) {
        m_log("reading " + std::string(what) + " " +
              std::to_string(ids[std::min(i, ids.size() - 1)]) + " of " + m_options.dump.string() +
              " failed: " + e.what());
        throw StoreUnavailable("the dump cannot be read: " + std::string(e.what()));
    } catch (const std::runtime_error& e) {
        // A store's block that does not decompress: damaged, not a passing fault.
        m_log("reading " + std::string(what) + " " +
              std::to_string(ids[std::min(i, ids.size() - 1)]) + " of " + m_options.dump.string() +
              " failed: " + e.what());
    }
    return rows;
}

namespace {

// Column numbers follow the reader's record statement, so the two must change together.
std::optional<SongRecord> recordFrom(sqlite::Statement& run, std::int64_t id) {
    const sqlite::Done done(run);
    if (!run.bind(1, id).step())
        return std::nullopt;
    SongRecord s;
    s.id = id;
    s.title = repairUtf8(run.columnText(0));
    s.singer = repairUtf8(run.columnText(1));
    s.album = repairUtf8(run.columnText(2));
    s.duration = run.columnDouble(3);
    s.synced = run.columnInt(4) != 0;
    s.instrumental = run.columnInt(5) != 0;
    // A title of nothing but blanks makes the track count as unknown, as it does for a store's
    // record below.
    if (normaliseBlanks(s.title).empty())
        return std::nullopt;
    return s;
}

// The view's texts are copied into the record here, before another read of the table can replace
// what they point to.
std::optional<SongRecord> recordFrom(const std::optional<TrackView>& t) {
    if (!t || normaliseBlanks(t->name).empty())
        return std::nullopt;
    SongRecord s;
    s.id = t->id;
    s.title = repairUtf8(std::string(t->name));
    s.singer = repairUtf8(std::string(t->artist));
    s.album = repairUtf8(std::string(t->album));
    s.duration = t->duration;
    s.synced = (t->bits & SyncedLyrics) != 0;
    s.instrumental = (t->bits & Instrumental) != 0;
    return s;
}

} // namespace

std::optional<SongRecord> DumpStore::readRecord(Reader& r, std::int64_t id) {
    return r.record ? recordFrom(*r.record, id) : recordFrom(r.track(id));
}

std::optional<SongLyrics> DumpStore::readLyrics(Reader& r, std::int64_t id, bool afresh) {
    if (r.lyrics)
        return r.lyrics->read(id, m_log);
    const std::optional<TrackView> t = afresh ? r.track(id) : r.tracks->find(id);
    if (!t || !t->block || normaliseBlanks(t->name).empty())
        return std::nullopt;
    const std::int64_t block = *t->block;
    // The block's data read no further than the entry needs, and let go before the read
    // transaction ends (an open value holds its snapshot).
    struct Pieces final : FramePieces {
        Pieces(sqlite::ValuePieces& v, std::int64_t b) : value(v), block(b) {}
        ~Pieces() override { value.close(); }
        std::size_t size() override {
            if (!opened && !value.open(block))
                throw std::runtime_error("no lyrics block " + std::to_string(block));
            opened = true;
            return value.size();
        }
        // A reader may go on with a block it began in a read before.
        void read(std::size_t at, std::size_t n, char* to) override {
            size();
            value.read(at, n, to);
        }
        sqlite::ValuePieces& value;
        const std::int64_t block;
        bool opened = false;
    } pieces(*r.blockData, block);
    std::optional<TrackLyrics> l = r.blocks->lyrics(block, pieces, id);
    if (!l)
        return std::nullopt;
    return boundedLyrics(id, std::move(l->synced), std::move(l->plain), m_log);
}

std::optional<SongRecord> DumpStore::record(std::int64_t id) {
    return readRows<SongRecord>({id}, "track", &DumpStore::readRecord).front();
}

std::optional<SongLyrics> DumpStore::lyrics(std::int64_t id) {
    return lyricsOf({id}).front();
}

std::vector<std::optional<SongLyrics>> DumpStore::lyricsOf(const std::vector<std::int64_t>& ids) {
    bool afresh = true; // the tracks' writes read once for all ids (one snapshot), not each
    return readRows<SongLyrics>(ids, "the lyrics of track", [&](Reader& r, std::int64_t id) {
        const std::optional<SongLyrics> l = readLyrics(r, id, afresh);
        afresh = false;
        return l;
    });
}

std::vector<std::optional<StoredSong>> DumpStore::songsOf(const std::vector<std::int64_t>& ids) {
    bool afresh = true; // as in lyricsOf: the writes read once, and each track once
    return readRows<StoredSong>(
        ids, "track", [&](Reader& r, std::int64_t id) -> std::optional<StoredSong> {
            std::optional<SongRecord> record =
                r.record ? recordFrom(*r.record, id)
                         : recordFrom(afresh ? r.track(id) : r.tracks->find(id));
            afresh = false;
            if (!record)
                return std::nullopt;
            return StoredSong{std::move(*record), readLyrics(r, id, false)};
        });
}

} // namespace yuesheng::service
