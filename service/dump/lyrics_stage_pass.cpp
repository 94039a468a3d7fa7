// The lyrics step's pass over the dump (lyrics_staging.h): its lyrics rows in their own
// order, by a few readers each over a range of ids, each current row made into its entry
// and staged by its track's rank. Older versions are passed over by their id alone,
// without reading their texts.

#include "dump/dump_index.h"
#include "dump/import_progress.h"
#include "dump/lyrics_staging.h"
#include "dump/store_import.h"
#include "store/sqlite_db.h"

#include <exception>
#include <memory>
#include <thread>

namespace yuesheng::service::store_import {

namespace fs = std::filesystem;

namespace {

// Batches between checkpoints when not asked to stop.
constexpr int batchesPerCheckpoint = 16;

// One of the pass's readers: a range of lyrics ids, on a connection of its own, that makes
// the entries of the rows it reads and stages them.
class RangeReader {
  public:
    RangeReader(const ImportOptions& o, const TrackOrder& order, StagingFiles& staging,
                StagingFiles::ReadRange range)
        : range(range), m_o(o), m_order(order), m_staging(staging),
          m_dump(o.dump, sqlite::OpenMode::ReadOnlyMapped),
          m_read(
              m_dump.prepare("SELECT id, plain_lyrics, synced_lyrics, has_synced_lyrics, "
                             "instrumental FROM lyrics WHERE id > ?1 AND id <= ?2 ORDER BY id")) {
        m_read.bind(1, range.reached).bind(2, range.last);
    }

    StagingFiles::ReadRange range;
    bool done = false;
    std::int64_t staged = 0; ///< by this run

    /// Reads on until rows of tracks have been staged or the range is done.
    void read(std::size_t rows) {
        for (std::size_t n = 0; n < rows;) {
            if (!m_read.step()) {
                done = true;
                range.reached = range.last;
                return;
            }
            const std::int64_t id = m_read.columnInt(0);
            if (!m_order.wanted(id))
                continue; // an older version, or a row no track names
            range.reached = id;
            ++n;
            const unsigned bits =
                (m_read.columnInt(3) ? SyncedLyrics : 0) | (m_read.columnInt(4) ? Instrumental : 0);
            // The texts where SQLite put them, until the next step: copied once, into the
            // entry.
            std::optional<LyricsView> lyrics;
            if (!m_read.isNull(1) || !m_read.isNull(2)) {
                lyrics.emplace();
                if (!m_read.isNull(1))
                    lyrics->plain = m_read.columnView(1);
                if (!m_read.isNull(2))
                    lyrics->synced = m_read.columnView(2);
            }
            m_order.forEachRank(id, [&](std::uint32_t rank) { stage(rank, bits, lyrics); });
        }
    }

  private:
    void stage(std::uint32_t rank, unsigned bits, const std::optional<LyricsView>& lyrics) {
        unsigned flags = bits;
        m_entry.clear();
        if (lyrics) {
            flags |= HasEntry;
            if (appendViewedEntry(m_entry, m_order.track(rank), *lyrics, m_o.forms))
                flags |= LeftOut;
        }
        m_staging.add(rank / std::max<std::size_t>(m_o.partitionTracks, 1), rank, flags, m_entry);
        ++staged;
    }

    const ImportOptions& m_o;
    const TrackOrder& m_order;
    StagingFiles& m_staging;
    sqlite::Database m_dump;
    sqlite::Statement m_read;
    std::string m_entry;
};

// The dump's lyrics ids cut into one range a reader.
std::vector<StagingFiles::ReadRange> rangesOf(const fs::path& dump, std::size_t readers) {
    sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
    const std::int64_t first = db.queryInt("SELECT min(id) FROM lyrics").value_or(0);
    const std::int64_t last = db.queryInt("SELECT max(id) FROM lyrics").value_or(0);
    const std::int64_t step = (last - first) / static_cast<std::int64_t>(readers) + 1;
    std::vector<StagingFiles::ReadRange> ranges;
    for (std::int64_t from = first - 1; from < last; from += step)
        ranges.push_back({from, std::min(last, from + step)});
    return ranges;
}

} // namespace

bool stageLyrics(const ImportOptions& o, const TrackOrder& order, StagingFiles& staging,
                 std::vector<StagingFiles::ReadRange> ranges,
                 const std::function<void(const std::string&)>& log) {
    if (ranges.empty())
        ranges = rangesOf(o.dump, std::max<std::size_t>(o.threads, 1));
    std::vector<std::unique_ptr<RangeReader>> readers;
    for (const StagingFiles::ReadRange& r : ranges)
        readers.push_back(std::make_unique<RangeReader>(o, order, staging, r));
    const std::int64_t before = staging.staged();
    ImportProgress progress(log, "lyrics", order.withLyrics(), before);
    const std::size_t rows = std::max<std::size_t>(o.batchTracks / readers.size(), 1);
    for (int batches = 1;; ++batches) {
        // A batch: each reader on a thread of its own, the last on this one.
        std::vector<std::exception_ptr> errors(readers.size());
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 0; i < readers.size(); ++i) {
                const auto run = [&, i] {
                    try {
                        if (!readers[i]->done)
                            readers[i]->read(rows);
                    } catch (...) {
                        errors[i] = std::current_exception();
                    }
                };
                if (i + 1 < readers.size())
                    threads.emplace_back(run);
                else
                    run();
            }
        }
        for (const std::exception_ptr& e : errors)
            if (e)
                std::rethrow_exception(e);
        std::int64_t staged = before;
        bool more = false;
        for (const auto& r : readers) {
            staged += r->staged;
            more = more || !r->done;
        }
        const bool stop = more && o.keepGoing && !o.keepGoing();
        if (!more || stop || batches % batchesPerCheckpoint == 0) {
            std::vector<StagingFiles::ReadRange> reached;
            for (const auto& r : readers)
                reached.push_back(r->range);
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
