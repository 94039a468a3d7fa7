// The lyrics step's pass over the dump (lyrics_staging.h): its lyrics rows in their own
// order, each current one made into its entry on worker threads and staged by its track's
// rank. Older versions are passed over by their id alone, without reading their texts.

#include "dump/dump_index.h"
#include "dump/import_progress.h"
#include "dump/lyrics_staging.h"
#include "dump/store_import.h"
#include "store/sqlite_db.h"

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace yuesheng::service::store_import {

namespace {

// Rows handed to a worker at once, and batches between checkpoints when not asked to stop.
constexpr std::size_t chunkRows = 256;
constexpr int batchesPerCheckpoint = 16;

struct Row {
    std::int64_t lyricsId;
    unsigned bits;
    std::optional<TrackLyrics> lyrics;
};
using Chunk = std::vector<Row>;

// Chunks done on worker threads (none: by the one that submits), a few queued at most.
class ChunkWorkers {
  public:
    ChunkWorkers(std::size_t workers, std::function<void(Chunk&)> work) : m_work(std::move(work)) {
        for (std::size_t i = 0; i < workers; ++i)
            m_threads.emplace_back([this] { run(); });
    }
    ~ChunkWorkers() {
        {
            std::lock_guard lock(m_mutex);
            m_stop = true;
        }
        m_changed.notify_all();
        for (std::thread& t : m_threads)
            t.join();
    }
    ChunkWorkers(const ChunkWorkers&) = delete;
    ChunkWorkers& operator=(const ChunkWorkers&) = delete;

    void submit(Chunk chunk) {
        if (m_threads.empty()) {
            m_work(chunk);
            return;
        }
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_queue.size() < 2 * m_threads.size() || m_error; });
        m_queue.push_back(std::move(chunk));
        m_changed.notify_all();
    }
    /// Until every chunk submitted is done; rethrows what a worker threw.
    void wait() {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return (m_queue.empty() && m_busy == 0) || m_error; });
        if (m_error)
            std::rethrow_exception(m_error);
    }

  private:
    void run() {
        std::unique_lock lock(m_mutex);
        for (;;) {
            m_changed.wait(lock, [&] { return m_stop || !m_queue.empty(); });
            if (m_stop)
                return;
            Chunk chunk = std::move(m_queue.front());
            m_queue.pop_front();
            ++m_busy;
            lock.unlock();
            std::exception_ptr error;
            try {
                m_work(chunk);
            } catch (...) {
                error = std::current_exception();
            }
            lock.lock();
            --m_busy;
            if (error && !m_error)
                m_error = error;
            m_changed.notify_all();
        }
    }

    std::function<void(Chunk&)> m_work;
    std::mutex m_mutex; // guards what follows
    std::condition_variable m_changed;
    std::deque<Chunk> m_queue;
    std::size_t m_busy = 0;
    std::exception_ptr m_error;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

} // namespace

bool stageLyrics(const ImportOptions& o, const TrackOrder& order, StagingFiles& staging,
                 std::int64_t reached, const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    const std::size_t partitionTracks = std::max<std::size_t>(o.partitionTracks, 1);
    ChunkWorkers workers(o.threads > 1 ? o.threads - 1 : 0, [&](Chunk& chunk) {
        std::string entry, record;
        for (Row& row : chunk) {
            order.forEachRank(row.lyricsId, [&](std::uint32_t rank) {
                unsigned flags = row.bits;
                entry.clear();
                if (row.lyrics) {
                    flags |= HasEntry;
                    if (appendEntry(entry, order.track(rank), *row.lyrics, o.forms))
                        flags |= LeftOut;
                }
                record.clear();
                appendStaged(record, rank, flags, entry);
                staging.add(rank / partitionTracks, record);
            });
        }
    });
    sqlite::Statement read = dump.prepare(
        "SELECT id, plain_lyrics, synced_lyrics, has_synced_lyrics, instrumental FROM lyrics "
        "WHERE id > ?1 ORDER BY id");
    read.bind(1, reached);
    std::int64_t staged = staging.staged();
    ImportProgress progress(log, "lyrics", order.withLyrics(), staged);
    Chunk chunk;
    std::size_t inBatch = 0;
    for (int batches = 1;; ++batches) {
        bool more = true;
        while (inBatch < o.batchTracks && (more = read.step())) {
            const std::int64_t id = read.columnInt(0);
            if (!order.wanted(id))
                continue; // an older version, or a row no track names
            Row row{id, 0, std::nullopt};
            row.bits =
                (read.columnInt(3) ? SyncedLyrics : 0) | (read.columnInt(4) ? Instrumental : 0);
            if (!read.isNull(1) || !read.isNull(2)) {
                TrackLyrics& l = row.lyrics.emplace();
                if (!read.isNull(1))
                    l.plain = read.columnText(1);
                if (!read.isNull(2))
                    l.synced = read.columnText(2);
            }
            order.forEachRank(id, [&](std::uint32_t) { ++staged; });
            reached = id;
            chunk.push_back(std::move(row));
            if (chunk.size() == chunkRows)
                workers.submit(std::exchange(chunk, {}));
            ++inBatch;
        }
        inBatch = 0;
        if (!chunk.empty())
            workers.submit(std::exchange(chunk, {}));
        const bool stop = more && !(o.keepGoing ? o.keepGoing() : true);
        if (!more || stop || batches % batchesPerCheckpoint == 0) {
            workers.wait();
            staging.checkpoint(reached, staged, !more);
        }
        progress.reached(more ? staged : order.withLyrics());
        if (!more)
            return true;
        if (stop)
            return false;
    }
}

} // namespace yuesheng::service::store_import
