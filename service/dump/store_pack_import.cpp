// The import's last step (store_import.h): the plain tracks table, which the steps before
// wrote and read, packed into blocks of consecutive ids (track_table.h) with the places the
// lyrics step kept (lyrics_staging.h), and dropped.

#include "dump/import_progress.h"
#include "dump/lyrics_staging.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/track_table.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <set>
#include <span>
#include <thread>

namespace yuesheng::service::store_import {

namespace {

// Blocks the names' dictionary is trained on, spread over the ids.
constexpr std::int64_t sampleBlocks = 4000;
constexpr std::size_t dictionaryBytes = 112 * 1024;
// zstd's level of the tracks' blocks and names: on a store's blocks, 16 keeps them within
// 0.01% of 19's bytes in 0.8 times its time; 12, 1.5% more bytes in 0.3 times.
constexpr int packLevel = 16;

// Goes on by the last id read and not by an offset, so a run can start anywhere from the id kept
// in meta.
constexpr std::string_view plainTracks =
    "SELECT id, name, artist_name, album_name, duration, bits, block, lyrics_id FROM tracks "
    "WHERE id > ?1 ORDER BY id LIMIT ?2";

// The rows a statement of plainTracks answers, with their places set.
std::vector<StoredTrack> readPlain(sqlite::Statement& read, TrackPlaces& places, std::int64_t after,
                                   std::size_t n) {
    const sqlite::Done done(read);
    read.bind(1, after).bind(2, static_cast<std::int64_t>(n));
    std::vector<StoredTrack> tracks;
    tracks.reserve(n);
    while (read.step()) {
        StoredTrack t;
        t.id = read.columnInt(0);
        t.name = read.columnText(1);
        t.artist = read.columnText(2);
        t.album = read.columnText(3);
        t.duration = read.columnDouble(4);
        t.bits = read.columnInt(5);
        if (!read.isNull(6))
            t.block = read.columnInt(6);
        if (!read.isNull(7))
            t.lyricsId = read.columnInt(7);
        places.apply(t);
        tracks.push_back(std::move(t));
    }
    return tracks;
}

// The names' dictionary from the tracks of db: the store's, or the dump's, whose ids and
// names the store's are. A sample is the texts of a block as the import packs it (every
// artist and album told by number): its tracks' names.
std::string namesDictionary(sqlite::Database& db,
                            const std::function<void(const std::string&)>& log) {
    const std::int64_t last = db.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement read =
        db.prepare("SELECT name FROM tracks WHERE id > ?1 ORDER BY id LIMIT ?2");
    std::vector<std::string> samples;
    const std::int64_t step = std::max(last / sampleBlocks, static_cast<std::int64_t>(blockTracks));
    for (std::int64_t from = 0; from < last; from += step) {
        const sqlite::Done done(read);
        read.bind(1, from).bind(2, static_cast<std::int64_t>(blockTracks));
        if (!read.step())
            break;
        std::string sample;
        do
            sample += read.columnView(0);
        while (read.step());
        samples.push_back(std::move(sample));
    }
    std::string dictionary;
    try {
        dictionary = service::trainDictionary(samples, dictionaryBytes);
        log("import: a names dictionary of " + std::to_string(dictionary.size()) + " bytes from " +
            std::to_string(samples.size()) + " blocks");
    } catch (const ZstdError& e) {
        log(std::string("import: no names dictionary (") + e.what() + ")");
    }
    return dictionary;
}

void putNamesDictionary(sqlite::Database& store, const std::string& dictionary) {
    sqlite::Statement put = store.prepare("INSERT OR REPLACE INTO track_dictionary VALUES (1, ?1)");
    put.bindBlob(1, dictionary).run();
}

} // namespace

std::string trainNamesDictionary(const ImportOptions& o,
                                 const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    return namesDictionary(dump, log);
}

void keepNamesDictionary(const ImportOptions& o, const std::string& dictionary) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    putNamesDictionary(store, dictionary);
}

namespace {

// Tracks' blocks packed and compressed on threads of their own, as TrackTable::append
// would write them one by one, and written in id order; each artist and album kept once,
// numbered as it is first met, an artist with the lyrics block of its first track that has
// one. Their pieces are written as they change at a fast level, and at finish() again at the
// dictionary's. A batch is compressed while the one before is written: the writing, with
// the blocks it cuts to fill their pages, is the work of one thread.
class BlockPacker {
  public:
    BlockPacker(sqlite::Database& store, std::shared_ptr<const ZstdDictionary> dictionary,
                std::size_t threads)
        : m_store(store), m_dictionary(dictionary),
          m_fast(std::make_shared<ZstdDictionary>(dictionary->bytes(), 1, 4096)),
          m_cuts(dictionary, subBlockBytes, ZstdFrames::Bare),
          m_artists(loadTrackNames(store, "main", "track_artists", dictionary).numbered()),
          m_albums(loadTrackNames(store, "main", "track_albums", dictionary).numbered()),
          m_put(store.prepare(
              "INSERT OR REPLACE INTO track_blocks (id, tracks, data) VALUES (?1, ?2, ?3)")),
          // Readers' caches pass over what they kept before: a write a block.
          m_wrote(store.prepare("INSERT INTO meta VALUES ('tracks_written', ?1) ON CONFLICT "
                                "(key) DO UPDATE SET value = value + ?1")),
          m_fill(static_cast<std::size_t>(store.queryInt("PRAGMA page_size").value_or(4096))) {
        // A resumed import goes on filling the pages as the one cut short left them, so that
        // it cuts its blocks where a whole one would.
        sqlite::Statement written =
            store.prepare("SELECT id, tracks, length(data) FROM track_blocks ORDER BY id");
        while (written.step())
            m_fill.add(written.columnInt(0), static_cast<std::size_t>(written.columnInt(1)),
                       static_cast<std::size_t>(written.columnInt(2)));
        for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i)
            m_compressors.push_back(
                std::make_unique<ZstdCompressor>(dictionary, subBlockBytes, ZstdFrames::Bare));
    }

    /// Tracks with ascending ids, past those given before, to be written in blocks of
    /// blockTracks: numbered and compressed from now on, written by write().
    void add(std::vector<StoredTrack> tracks) {
        m_next = std::make_unique<Batch>();
        Batch& b = *m_next;
        b.tracks = std::move(tracks);
        keepNames(b);
        b.frames.resize((b.tracks.size() + blockTracks - 1) / blockTracks);
        for (std::size_t i = 0; i < m_compressors.size() && i < b.frames.size(); ++i)
            b.workers.push_back(std::async(std::launch::async, [this, &b, i] { compress(b, i); }));
    }

    /// Writes the tracks given to add() before the last time (none: nothing), in the
    /// caller's transaction, with the pieces of names changed since the last write.
    void write() {
        storeChangedNames();
        if (!m_ready)
            return;
        const Batch& b = *m_ready;
        const std::vector<StoredTrack>& tracks = b.tracks;
        std::size_t rows = 0;
        const auto put = [&](std::size_t first, std::size_t n, const std::string& frame) {
            const std::int64_t key = tracks[first].id;
            m_fill.add(key, n, frame.size());
            m_put.bind(1, key).bind(2, static_cast<std::int64_t>(n));
            m_put.bindBlob(3, frame).run();
            m_put.reset();
            ++rows;
        };
        for (std::size_t k = 0; k < b.frames.size(); ++k) {
            const std::size_t first = k * blockTracks;
            const std::size_t n = std::min(blockTracks, tracks.size() - first);
            // A block that does not fit on the page is cut where the page's room ends: its
            // first tracks fill the page, the rest begin the next.
            std::size_t take = n;
            std::string part;
            if (!m_fill.fits(tracks[first].id, n, b.frames[k].size()))
                take = fitting(b, first, n, b.frames[k].size(), part);
            if (take == 0 || take == n) {
                put(first, n, b.frames[k]);
                continue;
            }
            put(first, take, part);
            put(first + take, n - take, pack(b, first + take, n - take));
        }
        if (rows) {
            m_wrote.bind(1, static_cast<std::int64_t>(rows)).run();
            m_wrote.reset();
        }
        m_ready.reset();
    }

    /// The id of the last track that the next write() writes, if any.
    std::optional<std::int64_t> lastId() const {
        if (!m_ready || m_ready->tracks.empty())
            return std::nullopt;
        return m_ready->tracks.back().id;
    }

    /// The tracks given last, compressed: the next write() writes them.
    void ready() {
        if (!m_next)
            return;
        for (std::future<void>& w : m_next->workers)
            w.get();
        m_ready = std::move(m_next);
    }

    /// Writes every piece of the names again at the dictionary's level, compressed on as
    /// many threads as the blocks.
    void finish() {
        for (const auto& [table, names] :
             {std::pair{"track_artists", &m_artists}, std::pair{"track_albums", &m_albums}}) {
            // A name of its own: a structured binding is not captured by every compiler.
            const TrackNames& kept = *names;
            std::vector<std::string> pieces((kept.size() + namesPiece - 1) / namesPiece);
            std::atomic<std::size_t> next{0};
            const auto work = [&] {
                ZstdCompressor compress(m_dictionary);
                for (std::size_t p;
                     (p = next.fetch_add(1, std::memory_order_relaxed)) < pieces.size();)
                    pieces[p] = storedNamesPiece(compress, kept, p * namesPiece + 1);
            };
            {
                std::vector<std::future<void>> workers;
                for (std::size_t i = 1; i < m_compressors.size() && i < pieces.size(); ++i)
                    workers.push_back(std::async(std::launch::async, work));
                work();
                for (std::future<void>& w : workers)
                    w.get();
            }
            sqlite::Statement put = m_store.prepare("INSERT OR REPLACE INTO " + std::string(table) +
                                                    " VALUES (?1, ?2)");
            for (std::size_t p = 0; p < pieces.size(); ++p) {
                put.bind(1, static_cast<std::int64_t>(p * namesPiece + 1)).bindBlob(2, pieces[p]);
                put.run();
                put.reset();
            }
        }
    }

  private:
    // Below this room a page is left as it is: a cut there would cost about as much.
    static constexpr std::size_t minCut = 64;

    struct Batch {
        std::vector<StoredTrack> tracks;
        std::vector<std::uint32_t> artists, albums; // each track's numbers
        std::vector<std::string> frames;            // a block of blockTracks each
        std::atomic<std::size_t> next{0};           // the block to compress next
        // Last: they end, joined, before what they work on goes.
        std::vector<std::future<void>> workers;
    };

    // Worker i's share of the batch's blocks.
    void compress(Batch& b, std::size_t worker) {
        for (std::size_t k; (k = b.next.fetch_add(1, std::memory_order_relaxed)) < b.frames.size();)
            b.frames[k] =
                storedTracks(*m_compressors[worker],
                             packed(b, k * blockTracks,
                                    std::min(blockTracks, b.tracks.size() - k * blockTracks)));
    }

    // The content of the n tracks from first.
    std::string packed(const Batch& b, std::size_t first, std::size_t n) const {
        return packTracks(std::span(b.tracks).subspan(first, n), &m_artists,
                          std::span(b.artists).subspan(first, n),
                          std::span(b.albums).subspan(first, n));
    }

    // How many of the n tracks from first (whose block is of bytes) fill the room left on
    // the page being filled, as part: a guess by the block's bytes a track, one packing,
    // seldom more (a track less at a time, when the guess was too many). 0: too few.
    std::size_t fitting(const Batch& b, std::size_t first, std::size_t n, std::size_t bytes,
                        std::string& part) {
        const std::int64_t key = b.tracks[first].id;
        const std::size_t room = m_fill.room(key, n);
        if (n < 2 || room < minCut)
            return 0;
        // 24: about what a block's frame and columns cost whatever its count.
        const std::size_t fixed = std::min<std::size_t>(bytes / 2, 24);
        const std::size_t each = std::max<std::size_t>((bytes - fixed) / n, 1);
        std::size_t take = std::min(room > fixed ? (room - fixed) / each : 0, n - 1);
        for (; take > 0; --take) {
            part = pack(b, first, take);
            if (m_fill.fits(key, take, part.size()))
                break;
        }
        return take;
    }

    // The n tracks from first as a block, packed on this thread.
    std::string pack(const Batch& b, std::size_t first, std::size_t n) {
        return storedTracks(m_cuts, packed(b, first, n));
    }

    // Numbers the artists and albums of the batch's tracks not met before, and gives a
    // block to the artists that had none; notes the pieces changed, which the next write()
    // writes, so that a resumed import reads them back.
    void keepNames(Batch& b) {
        b.artists.resize(b.tracks.size());
        b.albums.resize(b.tracks.size());
        for (std::size_t i = 0; i < b.tracks.size(); ++i) {
            const StoredTrack& t = b.tracks[i];
            std::size_t k = m_artists.find(t.artist);
            if (!k) {
                k = m_artists.add(t.artist, t.block.value_or(-1));
                m_changedArtists.insert((k - 1) / namesPiece);
            } else if (t.block && m_artists.block(k) < 0) {
                m_artists.setBlock(k, *t.block);
                m_changedArtists.insert((k - 1) / namesPiece);
            }
            std::size_t a = m_albums.find(t.album);
            if (!a) {
                a = m_albums.add(t.album, -1);
                m_changedAlbums.insert((a - 1) / namesPiece);
            }
            b.artists[i] = static_cast<std::uint32_t>(k);
            b.albums[i] = static_cast<std::uint32_t>(a);
        }
    }

    void storeChangedNames() {
        if (m_changedArtists.empty() && m_changedAlbums.empty())
            return;
        ZstdCompressor fast(m_fast);
        for (const std::size_t piece : m_changedArtists)
            storeNamesPiece(m_store, "track_artists", fast, m_artists, piece * namesPiece + 1);
        for (const std::size_t piece : m_changedAlbums)
            storeNamesPiece(m_store, "track_albums", fast, m_albums, piece * namesPiece + 1);
        m_changedArtists.clear();
        m_changedAlbums.clear();
    }

    sqlite::Database& m_store;
    std::vector<std::unique_ptr<ZstdCompressor>> m_compressors; // a worker each
    std::shared_ptr<const ZstdDictionary> m_dictionary, m_fast;
    ZstdCompressor m_cuts;
    TrackNames m_artists, m_albums;
    std::set<std::size_t> m_changedArtists, m_changedAlbums; // pieces, not written yet
    sqlite::Statement m_put, m_wrote;
    // The rows are written in key order, each page filled before the next.
    TrackPageFill m_fill;
    // Last: the batch being compressed ends, joined, before the rest goes.
    std::unique_ptr<Batch> m_ready, m_next;
};

} // namespace

bool packTrackTable(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    // Most often trained from the dump beside the names step.
    if (!store.queryInt("SELECT 1 FROM track_dictionary WHERE id = 1"))
        putNamesDictionary(store, namesDictionary(store, log));
    // Its WAL checkpointed once, at the end: a checkpoint at a commit, with its syncs, held
    // up the one thread that writes.
    store.exec("PRAGMA wal_autocheckpoint = 0");
    BlockPacker packer(store, loadTrackDictionary(store, "main", packLevel)->zstd, o.threads);
    std::int64_t reached = std::stoll(metaValue(store, "packed").value_or("0"));
    const std::int64_t total = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
    std::int64_t done =
        store.queryInt("SELECT coalesce(sum(tracks), 0) FROM track_blocks").value_or(0);
    ImportProgress progress(log, "tracks", total, done);
    // The plain tracks read on a connection of their own, a batch ahead: the table and the
    // places stay as they are until the last batch's transaction, when none is being read.
    sqlite::Database reading(o.store, sqlite::OpenMode::ReadOnly);
    sqlite::Statement read = reading.prepare(plainTracks);
    TrackPlaces places(reading);
    // Whole blocks a batch.
    const std::size_t batch = (o.batchTracks + blockTracks - 1) / blockTracks * blockTracks;
    const auto readAfter = [&](std::int64_t id) {
        return std::async(std::launch::async,
                          [&, id] { return readPlain(read, places, id, batch); });
    };
    // Each batch is read and compressed while the one before is written.
    std::vector<StoredTrack> tracks = readPlain(read, places, reached, batch);
    bool more = tracks.size() == batch; // another batch may follow
    std::size_t count = tracks.size();
    std::future<std::vector<StoredTrack>> ahead;
    if (more)
        ahead = readAfter(tracks.back().id);
    packer.add(std::move(tracks));
    for (;;) {
        if (o.keepGoing && !o.keepGoing())
            return false;
        packer.ready();
        const bool last = !more;
        const std::size_t writing = count;
        const std::int64_t writingTo = reached = packer.lastId().value_or(reached);
        if (more) {
            tracks = ahead.get();
            more = tracks.size() == batch;
            count = tracks.size();
            if (more)
                ahead = readAfter(tracks.back().id);
            packer.add(std::move(tracks));
        }
        sqlite::Transaction t(store);
        packer.write();
        if (!last) {
            setMeta(store, "packed", std::to_string(writingTo));
        } else {
            // The flags were a view of the plain table's bits; a store's reads take them
            // from the packed tracks.
            packer.finish();
            store.exec("DROP VIEW IF EXISTS flags; DROP TABLE tracks; DROP TABLE IF EXISTS places;"
                       "DELETE FROM meta WHERE key = 'packed'");
            setMeta(store, "phase", "done");
        }
        t.commit();
        done += static_cast<std::int64_t>(writing);
        progress.reached(done);
        if (last)
            break;
    }
    // The plain table's pages given back: seconds of moving pages and writing them twice,
    // told apart from the steps' own.
    const auto vacuuming = std::chrono::steady_clock::now();
    store.exec("PRAGMA incremental_vacuum; PRAGMA wal_checkpoint(TRUNCATE)");
    log(stepTook(
        "vacuum",
        std::chrono::duration<double>(std::chrono::steady_clock::now() - vacuuming).count()));
    return true;
}

} // namespace yuesheng::service::store_import
