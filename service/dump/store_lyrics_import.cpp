// The import's dictionary and lyrics steps (store_import.h).

#include "dump/block_pipeline.h"
#include "dump/block_reader.h"
#include "dump/import_progress.h"
#include "dump/lyrics_staging.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/zstd_codec.h"
#include "store/sqlite_db.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace yuesheng::service::store_import {

namespace {

namespace fs = std::filesystem;

// Tracks the dictionary is trained on, spread over the ids; their entries at most.
constexpr std::int64_t sampleTracks = 4000;
// 16 MB, tested before a track is added, so the last entry may go past it.
constexpr std::size_t sampleBytes = 16 << 20;

using Clock = std::chrono::steady_clock;

double secondsSince(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// The inner join gives no row for a track that names no lyrics or names a row the dump lacks.
// lyricsRow answers nullopt for both.
constexpr std::string_view lyricsOfTrack =
    "SELECT l.plain_lyrics, l.synced_lyrics FROM tracks t "
    "JOIN lyrics l ON l.id = t.last_lyrics_id WHERE t.id = ?1";

// The store's dictionary at the import's level and search depth.
std::shared_ptr<const ZstdDictionary> blocksDictionary(sqlite::Database& store,
                                                       const ImportOptions& o) {
    sqlite::Statement get = store.prepare("SELECT data FROM dictionary WHERE id = 1");
    return std::make_shared<const ZstdDictionary>(get.step() ? get.columnText(0) : std::string(),
                                                  o.level, 0, o.search);
}

// The blocks as the pipeline gives them back, kept, and their tracks' places noted.
class BlockWriter {
  public:
    explicit BlockWriter(sqlite::Database& store)
        : m_putBlock(store.prepare("INSERT INTO blocks (data) VALUES (?1)")), m_store(store) {}

    std::int64_t written = 0;
    /// The flags of the tracks given to the pipeline and not yet written, in their order.
    std::deque<unsigned> bits;
    /// Those of the blocks written (lyrics_staging.h's appendPlace).
    std::string places;

    void write(const BlockPipeline::Block& b) {
        m_putBlock.bindBlob(1, b.frame).run();
        m_putBlock.reset();
        const std::int64_t block = m_store.lastInsertRowid();
        for (const std::int64_t id : b.ids) {
            appendPlace(places, id, block, bits.front());
            bits.pop_front();
        }
        ++written;
    }

  private:
    sqlite::Statement m_putBlock;
    sqlite::Database& m_store;
};

// Work done beside the blocks step's compression, on a thread of its own, in the order
// given: the checkpoints of the store's WAL (so that a commit only appends to the WAL,
// where the connection's own checkpoint at its commit held up the compressors for the time
// of the writes and their syncs), and the removal of staging files no longer needed.
class Beside {
  public:
    explicit Beside(const fs::path& store)
        : m_thread([this, store] {
              sqlite::Database db(store, sqlite::OpenMode::ReadWrite);
              db.exec("PRAGMA synchronous = NORMAL");
              run(db);
          }) {}
    /// Does what it was given, then ends.
    ~Beside() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_one();
    }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    /// After a commit of the blocks' connection.
    void checkpoint() {
        add([](sqlite::Database& db) {
            try {
                // Passive: it waits for no one; what it leaves, the next one takes.
                db.exec("PRAGMA wal_checkpoint(PASSIVE)");
            } catch (const sqlite::SqliteError&) {
            }
        });
    }
    void drop(StagingFiles& staging, std::size_t partition) {
        add([&staging, partition](sqlite::Database&) { staging.drop(partition); });
    }

  private:
    void add(std::function<void(sqlite::Database&)> task) {
        {
            std::lock_guard lock(m_mutex);
            m_tasks.push_back(std::move(task));
        }
        m_changed.notify_one();
    }
    void run(sqlite::Database& db) {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || !m_tasks.empty(); });
            if (m_tasks.empty())
                return;
            auto task = std::move(m_tasks.front());
            m_tasks.pop_front();
            lock.unlock();
            task(db);
            lock.lock();
        }
    }

    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    std::deque<std::function<void(sqlite::Database&)>> m_tasks;
    bool m_stop = false;
    std::jthread m_thread; // last: it ends, joined, before the rest goes
};

std::string joined(const std::vector<std::string_view>& pieces) {
    std::string all;
    for (const std::string_view piece : pieces)
        all.append(piece);
    return all;
}

// The pass over the dump, with the index built meanwhile, its runs folded on as many
// threads: the pass's readers wait on the disk much of their time, and the index reads
// only the dump's tracks, which the names step read just before; the index's steps after
// its runs, on one thread, end the two. The blocks begin once both are done.
bool stageBesideIndex(const ImportOptions& o, const TrackOrder& order, StagingFiles& staging,
                      std::vector<StagingFiles::ReadRange> ranges,
                      const std::function<void(const std::string&)>& log) {
    // Asked by both, one at a time; each stops when the other fails.
    std::mutex asking;
    std::atomic<bool> failed{false};
    ImportOptions shared = o;
    shared.keepGoing = [&] {
        if (failed.load(std::memory_order_acquire))
            return false;
        std::lock_guard lock(asking);
        return !o.keepGoing || o.keepGoing();
    };
    std::future<bool> index = std::async(std::launch::async, [&] {
        try {
            return buildIndexLists(shared, o.threads, log);
        } catch (...) {
            failed.store(true, std::memory_order_release); // the pass stops too
            throw;
        }
    });
    bool staged = false;
    try {
        staged = stageLyrics(shared, order, staging, std::move(ranges), log);
    } catch (...) {
        failed.store(true, std::memory_order_release);
        index.wait();
        throw;
    }
    const bool indexed = index.get();
    return staged && indexed;
}

} // namespace

// The statement must take key as its first parameter and answer the plain and the synced text as
// its first two columns. A NULL text stays nullopt, while an empty one counts as a text.
std::optional<TrackLyrics> lyricsRow(sqlite::Statement& read, std::int64_t key) {
    const sqlite::Done done(read);
    if (!read.bind(1, key).step())
        return std::nullopt;
    TrackLyrics l;
    if (!read.isNull(0))
        l.plain = read.columnText(0);
    if (!read.isNull(1))
        l.synced = read.columnText(1);
    if (!l.plain && !l.synced)
        return std::nullopt;
    return l;
}

std::string trainDictionary(const ImportOptions& o,
                            const std::function<void(const std::string&)>& log) {
    const auto started = Clock::now();
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    const std::int64_t last = dump.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement next =
        dump.prepare("SELECT id FROM tracks WHERE id >= ?1 ORDER BY id LIMIT 1");
    sqlite::Statement read = dump.prepare(lyricsOfTrack);
    std::vector<std::string> samples;
    std::size_t bytes = 0;
    std::int64_t previous = 0;
    for (std::int64_t i = 0; i < sampleTracks && bytes < sampleBytes; ++i) {
        const sqlite::Done done(next);
        if (!next.bind(1, last / sampleTracks * i + 1).step())
            break;
        const std::int64_t id = next.columnInt(0);
        if (id == previous)
            continue;
        previous = id;
        if (const std::optional<TrackLyrics> l = lyricsRow(read, id)) {
            std::string entry;
            appendEntry(entry, id, *l, o.forms);
            bytes += entry.size();
            samples.push_back(std::move(entry));
        }
    }
    std::string dictionary;
    try {
        dictionary = service::trainDictionary(samples, o.dictionaryBytes);
        log("import: a dictionary of " + std::to_string(dictionary.size()) + " bytes from " +
            std::to_string(samples.size()) + " tracks");
    } catch (const ZstdError& e) {
        // Too few lyrics to learn from: the blocks do without.
        log(std::string("import: no dictionary (") + e.what() + ")");
    }
    log(stepTook("dictionary", secondsSince(started)));
    return dictionary;
}

void keepDictionary(const ImportOptions& o, const std::string& dictionary) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    sqlite::Transaction t(store);
    sqlite::Statement put = store.prepare("INSERT OR REPLACE INTO dictionary VALUES (1, ?1)");
    put.bindBlob(1, dictionary).run();
    setMeta(store, "phase", "lyrics");
    t.commit();
}

bool writeLyrics(const ImportOptions& o, ImportSummary& summary,
                 const std::function<void(const std::string&)>& log) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    // SQLite's sorter merges on as many threads: the order is a whole one (the ids last),
    // the same however it is sorted.
    store.exec("PRAGMA threads = " + std::to_string(std::max<std::size_t>(o.threads, 1)));
    const auto started = Clock::now();
    const TrackOrder order(store);
    log(stepTook("order", secondsSince(started)));
    const std::size_t partitionTracks = std::max<std::size_t>(o.partitionTracks, 1);
    const std::size_t partitions = (order.tracks() + partitionTracks - 1) / partitionTracks;
    StagingFiles staging(o.store.string() + ".staging", partitions);
    std::vector<StagingFiles::ReadRange> ranges = staging.resume();
    if (ranges.empty()) {
        // Staged afresh (the staging files gone, or none yet): so are the blocks, whose
        // tracks' places went with them.
        sqlite::Transaction t(store);
        store.exec("DELETE FROM blocks; DELETE FROM meta WHERE key = 'lyrics_partition'");
        t.commit();
    }
    if (!staging.complete() && !stageBesideIndex(o, order, staging, std::move(ranges), log))
        return false;

    store.exec("PRAGMA wal_autocheckpoint = 0");
    std::optional<Beside> beside(std::in_place, o.store);
    BlockWriter writer(store);
    // The thread that gives out the blocks mostly waits for them.
    BlockPipeline pipeline(blocksDictionary(store, o), o.threads > 1 ? o.threads : 0);
    // Entries not yet in a block, and their records, carried into the next partition.
    std::string entries;
    entries.reserve(o.blockBytes + o.blockBytes / 4);
    // Views into the partition's content and its carry, both kept until it ends: copied
    // only when carried, not each record as it goes into a block.
    std::vector<std::string_view> pending;
    std::vector<std::int64_t> ids;
    std::int64_t pendingLeftOut = 0;
    std::int64_t submitted = 0; // blocks, by this run
    const auto submit = [&] {
        ++submitted;
        summary.entries += static_cast<std::int64_t>(ids.size());
        summary.leftOut += std::exchange(pendingLeftOut, 0);
        pipeline.submit(std::exchange(entries, {}), std::exchange(ids, {}));
        // Not grown from nothing for each block, a copy at each doubling.
        entries.reserve(o.blockBytes + o.blockBytes / 4);
        pending.clear();
    };
    std::size_t p =
        static_cast<std::size_t>(std::stoll(metaValue(store, "lyrics_partition").value_or("0")));
    ImportProgress progress(
        log, "blocks", static_cast<std::int64_t>(order.tracks()),
        static_cast<std::int64_t>(std::min(p * partitionTracks, order.tracks())));
    // The next partition read and sorted while this one's blocks are compressed, into the
    // buffers of the one before it.
    struct Read {
        StagingFiles::Reading buffers;
        std::vector<StagedTrack> staged;
    };
    const auto read = [&staging](std::size_t partition, Read r) {
        staging.content(partition, r.buffers);
        r.staged = stagedByRank(r.buffers.content);
        return r;
    };
    // A partition is kept, its transaction committed, once its last block is written; the
    // blocks of the next are made meanwhile: waiting for the last ones of each, and then
    // for its commit, left the compressors idle.
    struct PartitionEnd {
        std::size_t partition;
        std::int64_t blocks; // submitted up to its end
        std::string places;  // of its tracks without an entry
        std::uint32_t end;
    };
    std::deque<PartitionEnd> ends;
    std::optional<sqlite::Transaction> t;
    const auto keepEnded = [&] {
        while (!ends.empty() && ends.front().blocks == writer.written) {
            PartitionEnd& e = ends.front();
            if (!t)
                t.emplace(store);
            staging.keepPlaces(e.partition, e.places + std::exchange(writer.places, {}));
            setMeta(store, "lyrics_partition", std::to_string(e.partition + 1));
            t->commit();
            t.reset();
            beside->checkpoint();
            beside->drop(staging, e.partition);
            progress.reached(e.end);
            ends.pop_front();
        }
    };
    const auto write = [&](std::vector<BlockPipeline::Block> blocks) {
        for (const BlockPipeline::Block& b : blocks) {
            if (!t)
                t.emplace(store);
            writer.write(b);
            keepEnded();
        }
    };
    std::string places; // of the partition's tracks without an entry
    std::future<Read> ahead;
    Read spare;
    for (; p < partitions; ++p) {
        if (o.keepGoing && !o.keepGoing()) {
            write(pipeline.take(true));
            summary.blocks += writer.written;
            return false;
        }
        Read own = ahead.valid() ? ahead.get() : read(p, std::move(spare));
        if (p + 1 < partitions)
            ahead = std::async(std::launch::async, read, p + 1, std::move(spare));
        const std::string carried = staging.carried(p);
        std::vector<StagedTrack> staged = stagedByRank(carried);
        staged.insert(staged.end(), own.staged.begin(), own.staged.end());
        const auto first = static_cast<std::uint32_t>(p * partitionTracks);
        const auto end =
            static_cast<std::uint32_t>(std::min(order.tracks(), (p + 1) * partitionTracks));
        std::uint32_t next = first; // ranks of this partition not yet seen
        const auto rowless = [&](std::uint32_t upTo) {
            // Tracks that name a lyrics row the dump does not have.
            for (; next < upTo; ++next)
                if (order.namesLyrics(next))
                    appendPlace(places, order.track(next), 0, NoLyricsRow);
        };
        for (const StagedTrack& s : staged) {
            const std::int64_t track = order.track(s.rank);
            if (s.rank >= first) {
                rowless(s.rank);
                next = s.rank + 1;
                if ((s.flags & StagedBits) && !(s.flags & HasEntry))
                    appendPlace(places, track, 0, s.flags & StagedBits);
            }
            if (!(s.flags & HasEntry))
                continue;
            entries.append(s.entry);
            ids.push_back(track);
            writer.bits.push_back(s.flags & StagedBits);
            pending.push_back(s.record);
            pendingLeftOut += (s.flags & LeftOut) != 0;
            if (entries.size() >= o.blockBytes) {
                submit();
                write(pipeline.take(false));
            }
        }
        rowless(end);
        const bool last = p + 1 == partitions;
        if (last && !ids.empty())
            submit();
        if (!last)
            staging.carry(p + 1, joined(pending));
        // The carry comes back with the next partition's content.
        writer.bits.resize(writer.bits.size() - ids.size());
        entries.clear();
        ids.clear();
        pending.clear();
        pendingLeftOut = 0;
        ends.push_back({p, submitted, std::exchange(places, {}), end});
        keepEnded(); // none of its blocks left to write
        write(pipeline.take(last));
        spare = std::move(own);
    }
    beside.reset();
    const auto placing = Clock::now();
    {
        // Set on the tracks as the last step packs them.
        sqlite::Transaction t(store);
        keepPlaces(store, staging);
        setMeta(store, "phase", "index");
        t.commit();
    }
    log(stepTook("places", secondsSince(placing)));
    staging.removeAll();
    summary.blocks += writer.written;
    return true;
}

} // namespace yuesheng::service::store_import
