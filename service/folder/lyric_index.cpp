#include "folder/lyric_index.h"

#include "folder/lyric_index_db.h"
#include "folder/lyric_index_indexer.h"
#include "store/grams.h"
#include "store/log.h"

#include <algorithm>
#include <limits>
#include <thread>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// Reading connections at most (one a core); a request beyond them waits for one to be
// free. Each maps the index file on its own, and each mapping counts the pages it touched
// in the RSS (in the PSS once). Readers idle a second are closed but one, whose mapping is
// dropped; the one kept answers a search even when no file descriptor is left.
// A reader that cannot be opened while others can serve tells openFailed why.
ReaderPoolOptions readerRules(std::function<void(const std::exception&)> openFailed) {
    ReaderPoolOptions o;
    o.maxReaders = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 4, 16);
    o.idleTime = std::chrono::milliseconds(1000);
    o.trimHeapAtRest = true;
    o.openFailed = std::move(openFailed);
    return o;
}

struct Row {
    IndexedSong song;
    std::string foldedTitle, foldedSinger;
};

constexpr const char* rowColumns = "id, name, title, singer, ftitle, fsinger";

Row rowFrom(const sqlite::Statement& st) {
    return {
        {static_cast<int>(st.columnInt(0)), st.columnText(2), st.columnText(3), st.columnText(1)},
        st.columnText(4),
        st.columnText(5)};
}

using sqlite::Done;

} // namespace

struct LyricIndex::Reader final : PooledReader {
    explicit Reader(const fs::path& file)
        : db(folder_index::openForReading(file)),
          candidates(db.prepare(std::string("SELECT ") + rowColumns +
                                ", gkey FROM grams CROSS JOIN entries INDEXED BY songs_by_key "
                                "ON gkey = grams.rowid WHERE grams MATCH ?1 AND state = 0 "
                                "ORDER BY grams.rowid")),
          exact(db.prepare(std::string("SELECT ") + rowColumns +
                           " FROM entries INDEXED BY songs_by_key WHERE state = 0 AND gkey "
                           "BETWEEN ?1 AND ?2 AND ftitle = ?3")),
          byId(db.prepare(std::string("SELECT ") + rowColumns +
                          ", charset FROM entries WHERE state = 0 AND id = ?1")),
          count(db.prepare("SELECT count(*) FROM entries INDEXED BY entries_by_state WHERE "
                           "state = 0")),
          any(db.prepare("SELECT EXISTS (SELECT 1 FROM entries INDEXED BY entries_by_state "
                         "WHERE state = 0)")) {}

    std::vector<SongMatch> search(const Query& query);
    // An idle reader's mapping goes: what it touched counts in the RSS while it lasts.
    void rest() override {
        folder_index::mapForReading(db, false);
        db.releaseMemory();
    }
    void wake() override { folder_index::mapForReading(db, true); }

    sqlite::Database db;
    sqlite::Statement candidates, exact, byId, count, any;

  private:
    // A match kept by search, with the keys it is listed by.
    struct Slot {
        MatchRank rank{};
        IndexedSong song;
        std::string foldedTitle, foldedSinger;

        void fill(MatchRank r, const sqlite::Statement& st) {
            rank = r;
            song.id = static_cast<int>(st.columnInt(0));
            song.fileName.assign(st.columnView(1));
            song.title.assign(st.columnView(2));
            song.singer.assign(st.columnView(3));
            foldedTitle.assign(st.columnView(4));
            foldedSinger.assign(st.columnView(5));
        }
        bool after(MatchRank r, std::string_view title, std::string_view singer,
                   std::string_view name) const {
            return std::tie(r, title, singer, name) <
                   std::make_tuple(rank, std::string_view(foldedTitle),
                                   std::string_view(foldedSinger), std::string_view(song.fileName));
        }
        bool before(const Slot& o) const {
            return o.after(rank, foldedTitle, foldedSinger, song.fileName);
        }
    };
    // The matches of one search, m_used of them; their buffers are used again.
    std::vector<Slot> m_slots;
    std::size_t m_used = 0;
    void take(MatchRank rank, const sqlite::Statement& st) {
        if (m_slots.size() == m_used)
            m_slots.emplace_back();
        m_slots[m_used++].fill(rank, st);
    }
    void takeExact(const Query& query, std::string_view title);
};

// The songs whose title is title and that the query names exactly.
void LyricIndex::Reader::takeExact(const Query& query, std::string_view title) {
    const Done done(exact);
    const std::int64_t base = folder_index::gramKeyBase(title);
    exact.bind(1, base).bind(2, base + folder_index::keysPerBase).bind(3, title);
    while (exact.step())
        if (const auto rank = query.rank(exact.columnView(4), exact.columnView(5));
            rank && *rank != MatchRank::Partial)
            take(*rank, exact);
}

std::vector<SongMatch> LyricIndex::Reader::search(const Query& query) {
    m_used = 0;
    // Exact matches by lookup: the query as the title, or a start of it as the title and the
    // rest as the singer.
    const std::string& q = query.normalised();
    takeExact(query, q);
    for (auto blank = q.find(' '); blank != std::string::npos; blank = q.find(' ', blank + 1))
        takeExact(query, std::string_view(q).substr(0, blank));
    // Then the others, their keys in listing order: once a page is full, only songs of the
    // same title start as the last one taken can still come before it.
    const std::size_t need = maxMatches - std::min(m_used, maxMatches);
    if (need > 0) {
        const Done done(candidates);
        candidates.bind(1, gramCover(query.words()));
        std::size_t partial = 0;
        std::int64_t lastBase = 0;
        while (candidates.step()) {
            const std::int64_t base = candidates.columnInt(6) & ~folder_index::keysPerBase;
            if (partial >= need && base != lastBase)
                break;
            // The columns are read in place: a song that does not match is dropped at once.
            if (query.rank(candidates.columnView(4), candidates.columnView(5)) !=
                MatchRank::Partial)
                continue; // no match, or listed above
            take(MatchRank::Partial, candidates);
            if (++partial == need)
                lastBase = base;
        }
    }
    std::vector<Slot*> order;
    order.reserve(m_used);
    for (std::size_t i = 0; i < m_used; ++i)
        order.push_back(&m_slots[i]);
    const auto cut = std::min(order.size(), maxMatches);
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(cut), order.end(),
                      [](const Slot* a, const Slot* b) { return a->before(*b); });
    std::vector<SongMatch> matches;
    matches.reserve(cut);
    for (std::size_t i = 0; i < cut; ++i)
        matches.push_back({order[i]->song, order[i]->rank});
    return matches;
}

LyricIndex::LyricIndex(fs::path folder, std::function<void(const std::string&)> log,
                       fs::path indexFile)
    : m_folder(std::move(folder)),
      m_indexFile(indexFile.empty() ? folder_index::defaultIndexFile(m_folder)
                                    : std::move(indexFile)),
      m_log(log ? std::move(log) : logToStderr),
      m_readers(readerRules([this](const std::exception& e) { noteError(e); }),
                [this] { return std::make_unique<Reader>(m_indexer->indexFile()); }) {
    m_indexer = std::make_unique<Indexer>(m_folder, m_indexFile, m_log, [this] {
        m_readers.reset();
        m_errorLogged = false;
    });
}

LyricIndex::~LyricIndex() {
    m_indexer.reset(); // before the readers: it calls back into them
}

fs::path LyricIndex::indexFile() const {
    return m_indexer->indexFile();
}

bool LyricIndex::waitUntilCurrent(std::chrono::milliseconds timeout) {
    return m_indexer->waitUntilCurrent(timeout);
}

void LyricIndex::noteError(const std::exception& e) {
    const auto* sql = dynamic_cast<const sqlite::SqliteError*>(&e);
    if (sql && sql->damaged())
        m_indexer->rebuild();
    else if (sql && sql->storageFault())
        m_indexer->checkFile(); // removed or replaced, perhaps
    if (!m_errorLogged.exchange(true))
        m_log(std::string("the index cannot be read: ") + e.what());
}

void LyricIndex::unreadable(const std::exception& e) {
    noteError(e);
    throw StoreUnavailable(std::string("the folder's index cannot be read: ") + e.what());
}

bool LyricIndex::knownEmpty() {
    const std::uint64_t writes = m_indexer->writes();
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::uint64_t looked = m_looked.load(std::memory_order_acquire);
    if (looked >> 1 == writes + 1 &&
        now - m_lookedAt.load(std::memory_order_relaxed) <
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(emptyRecheck).count())
        return (looked & 1) != 0;
    bool empty = false;
    try {
        const auto r = reader();
        const Done done(r->any);
        empty = r->any.step() && r->any.columnInt(0) == 0;
    } catch (const sqlite::SqliteError&) {
        return false; // the search tells
    }
    m_lookedAt.store(now, std::memory_order_relaxed);
    m_looked.store((writes + 1) << 1 | (empty ? 1 : 0), std::memory_order_release);
    return empty;
}

std::vector<SongMatch> LyricIndex::search(const Query& query) {
    if (query.empty() || knownEmpty())
        return {};
    try {
        return reader()->search(query);
    } catch (const sqlite::SqliteError& e) {
        unreadable(e);
    }
}

std::vector<FoundSong> LyricIndex::search(const Query& query, std::size_t limit) {
    std::vector<FoundSong> found;
    for (SongMatch& m : search(query)) {
        if (found.size() == limit)
            break;
        found.push_back(
            {{m.song.id, std::move(m.song.title), std::move(m.song.singer), {}, 0, false, true},
             m.rank});
    }
    return found;
}

std::optional<SongRecord> LyricIndex::record(std::int64_t id) {
    if (id <= 0 || id > std::numeric_limits<int>::max())
        return std::nullopt;
    try {
        const auto r = reader();
        const Done done(r->byId);
        if (!r->byId.bind(1, id).step())
            return std::nullopt;
        Row row = rowFrom(r->byId);
        return SongRecord{id,  std::move(row.song.title), std::move(row.song.singer), {}, 0, false,
                          true};
    } catch (const sqlite::SqliteError& e) {
        unreadable(e);
    }
}

std::optional<StoredLrc> LyricIndex::lrc(int id) {
    std::string name;
    try {
        const auto r = reader();
        const Done done(r->byId);
        if (!r->byId.bind(1, id).step())
            return std::nullopt;
        name = r->byId.columnText(1);
    } catch (const sqlite::SqliteError& e) {
        unreadable(e);
    }
    const auto real = folder_index::insideFolder(m_folder, name);
    if (!real)
        return std::nullopt;
    FileRead read = readRegularFile(*real, maxFileBytes);
    if (!read.bytes)
        return std::nullopt;
    std::string why;
    const auto decoded = decodeLrcBytes(*read.bytes, why);
    if (!decoded)
        return std::nullopt;
    return StoredLrc{std::move(*read.bytes), decoded->second};
}

std::optional<SongLyrics> LyricIndex::lyrics(std::int64_t id) {
    if (id <= 0 || id > std::numeric_limits<int>::max())
        return std::nullopt;
    std::optional<StoredLrc> stored = lrc(static_cast<int>(id));
    if (!stored)
        return std::nullopt;
    return SongLyrics{std::move(stored->bytes), stored->charset, std::nullopt};
}

std::size_t LyricIndex::size() {
    try {
        const auto r = reader();
        const Done done(r->count);
        return r->count.step() ? static_cast<std::size_t>(r->count.columnInt(0)) : 0;
    } catch (const sqlite::SqliteError& e) {
        noteError(e);
        return 0;
    }
}

} // namespace yuesheng::service
