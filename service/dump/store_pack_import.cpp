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
#include <set>
#include <thread>

namespace yuesheng::service::store_import {

namespace {

// Blocks the names' dictionary is trained on, spread over the ids.
constexpr std::int64_t sampleBlocks = 4000;
constexpr std::size_t dictionaryBytes = 112 * 1024;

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

void trainNames(sqlite::Database& store, const std::function<void(const std::string&)>& log) {
    const std::int64_t last = store.queryInt("SELECT max(id) FROM tracks").value_or(0);
    sqlite::Statement read = store.prepare(plainTracks);
    TrackPlaces places(store);
    std::vector<std::string> samples;
    // Packed as the import packs them: their artists told by number.
    TrackNames artists, albums;
    const std::int64_t step = std::max(last / sampleBlocks, static_cast<std::int64_t>(blockTracks));
    for (std::int64_t from = 0; from < last; from += step) {
        const std::vector<StoredTrack> tracks = readPlain(read, places, from, blockTracks);
        if (tracks.empty())
            break;
        for (const StoredTrack& t : tracks) {
            if (!artists.find(t.artist))
                artists.add(t.artist, t.block.value_or(-1));
            if (!albums.find(t.album))
                albums.add(t.album, -1);
        }
        const std::string content = packTracks(tracks, &artists, &albums);
        samples.push_back(content.substr(textsAt(content))); // what is kept in zstd frames
    }
    std::string dictionary;
    try {
        dictionary = service::trainDictionary(samples, dictionaryBytes);
        log("import: a names dictionary of " + std::to_string(dictionary.size()) + " bytes from " +
            std::to_string(samples.size()) + " blocks");
    } catch (const ZstdError& e) {
        log(std::string("import: no names dictionary (") + e.what() + ")");
    }
    sqlite::Statement put = store.prepare("INSERT OR REPLACE INTO track_dictionary VALUES (1, ?1)");
    put.bindBlob(1, dictionary).run();
}

// Tracks' blocks packed and compressed on threads of their own, as TrackTable::append
// would write them one by one, and written in id order; each artist and album kept once,
// numbered as it is first met, an artist with the lyrics block of its first track that has
// one. Their pieces are written as they change at a fast level, and at finish() again at the
// dictionary's.
class BlockPacker {
  public:
    BlockPacker(sqlite::Database& store, std::shared_ptr<const ZstdDictionary> dictionary,
                std::size_t threads)
        : m_store(store), m_fast(std::make_shared<ZstdDictionary>(dictionary->bytes(), 1, 4096)),
          m_names(dictionary),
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

    /// Writes tracks with ascending ids in blocks of blockTracks, in the caller's transaction.
    void append(const std::vector<StoredTrack>& tracks) {
        const std::size_t blocks = (tracks.size() + blockTracks - 1) / blockTracks;
        if (blocks == 0)
            return;
        keepNames(tracks);
        std::vector<std::string> frames(blocks);
        std::atomic<std::size_t> next{0};
        std::vector<std::exception_ptr> errors(m_compressors.size());
        const auto work = [&](std::size_t worker) {
            try {
                for (std::size_t b; (b = next.fetch_add(1, std::memory_order_relaxed)) < blocks;) {
                    const auto first =
                        tracks.begin() + static_cast<std::ptrdiff_t>(b * blockTracks);
                    const std::vector<StoredTrack> block(
                        first, first + static_cast<std::ptrdiff_t>(
                                           std::min(blockTracks, tracks.size() - b * blockTracks)));
                    frames[b] = storedTracks(*m_compressors[worker],
                                             packTracks(block, &m_artists, &m_albums));
                }
            } catch (...) {
                errors[worker] = std::current_exception();
            }
        };
        {
            std::vector<std::jthread> threads;
            for (std::size_t i = 1; i < m_compressors.size() && i < blocks; ++i)
                threads.emplace_back(work, i);
            work(0);
        }
        for (const std::exception_ptr& e : errors)
            if (e)
                std::rethrow_exception(e);
        std::size_t rows = 0;
        const auto put = [&](std::size_t first, std::size_t n, const std::string& frame) {
            const std::int64_t key = tracks[first].id;
            m_fill.add(key, n, frame.size());
            m_put.bind(1, key).bind(2, static_cast<std::int64_t>(n));
            m_put.bindBlob(3, frame).run();
            m_put.reset();
            ++rows;
        };
        for (std::size_t b = 0; b < blocks; ++b) {
            const std::size_t first = b * blockTracks;
            const std::size_t n = std::min(blockTracks, tracks.size() - first);
            // A block that does not fit on the page is cut where the page's room ends: its
            // first tracks fill the page, the rest begin the next.
            std::size_t take = n;
            std::string part;
            if (!m_fill.fits(tracks[first].id, n, frames[b].size()))
                take = fitting(tracks, first, n, frames[b].size(), part);
            if (take == 0 || take == n) {
                put(first, n, frames[b]);
                continue;
            }
            put(first, take, part);
            put(first + take, n - take, pack(tracks, first + take, n - take));
        }
        m_wrote.bind(1, static_cast<std::int64_t>(rows)).run();
        m_wrote.reset();
    }

    /// Writes every piece of the names again at the dictionary's level.
    void finish() {
        for (const auto& [table, names] :
             {std::pair{"track_artists", &m_artists}, std::pair{"track_albums", &m_albums}})
            for (std::size_t k = 1; k <= names->size(); k += namesPiece)
                storeNamesPiece(m_store, table, m_names, *names, k);
    }

  private:
    // Below this room a page is left as it is: a cut there would cost about as much.
    static constexpr std::size_t minCut = 64;

    // How many of the n tracks from first (whose block is of bytes) fill the room left on
    // the page being filled, as part: a guess by the block's bytes a track, one packing,
    // seldom more (a track less at a time, when the guess was too many). 0: too few.
    std::size_t fitting(const std::vector<StoredTrack>& tracks, std::size_t first, std::size_t n,
                        std::size_t bytes, std::string& part) {
        const std::int64_t key = tracks[first].id;
        const std::size_t room = m_fill.room(key, n);
        if (n < 2 || room < minCut)
            return 0;
        // 24: about what a block's frame and columns cost whatever its count.
        const std::size_t fixed = std::min<std::size_t>(bytes / 2, 24);
        const std::size_t each = std::max<std::size_t>((bytes - fixed) / n, 1);
        std::size_t take = std::min(room > fixed ? (room - fixed) / each : 0, n - 1);
        for (; take > 0; --take) {
            part = pack(tracks, first, take);
            if (m_fill.fits(key, take, part.size()))
                break;
        }
        return take;
    }

    // The n tracks from first as a block, packed on this thread.
    std::string pack(const std::vector<StoredTrack>& tracks, std::size_t first, std::size_t n) {
        const auto from = tracks.begin() + static_cast<std::ptrdiff_t>(first);
        return storedTracks(
            *m_compressors[0],
            packTracks(std::vector<StoredTrack>(from, from + static_cast<std::ptrdiff_t>(n)),
                       &m_artists, &m_albums));
    }

    // Numbers the artists and albums of tracks not met before, and gives a block to the
    // artists that had none; their pieces written with the blocks, so that a resumed import
    // reads them back.
    void keepNames(const std::vector<StoredTrack>& tracks) {
        std::set<std::size_t> artists, albums; // the pieces changed
        for (const StoredTrack& t : tracks) {
            if (std::size_t k = m_artists.find(t.artist); !k) {
                artists.insert((m_artists.add(t.artist, t.block.value_or(-1)) - 1) / namesPiece);
            } else if (t.block && m_artists.block(k) < 0) {
                m_artists.setBlock(k, *t.block);
                artists.insert((k - 1) / namesPiece);
            }
            if (!m_albums.find(t.album))
                albums.insert((m_albums.add(t.album, -1) - 1) / namesPiece);
        }
        ZstdCompressor fast(m_fast);
        for (const std::size_t piece : artists)
            storeNamesPiece(m_store, "track_artists", fast, m_artists, piece * namesPiece + 1);
        for (const std::size_t piece : albums)
            storeNamesPiece(m_store, "track_albums", fast, m_albums, piece * namesPiece + 1);
    }

    sqlite::Database& m_store;
    std::vector<std::unique_ptr<ZstdCompressor>> m_compressors;
    std::shared_ptr<const ZstdDictionary> m_fast;
    ZstdCompressor m_names;
    TrackNames m_artists, m_albums;
    sqlite::Statement m_put, m_wrote;
    // The rows are written in key order, each page filled before the next.
    TrackPageFill m_fill;
};

} // namespace

bool packTrackTable(const ImportOptions& o, const std::function<void(const std::string&)>& log) {
    sqlite::Database store(o.store, sqlite::OpenMode::ReadWrite);
    store.exec("PRAGMA synchronous = NORMAL; PRAGMA cache_size = -65536");
    if (!store.queryInt("SELECT 1 FROM track_dictionary WHERE id = 1")) {
        sqlite::Transaction t(store);
        trainNames(store, log);
        t.commit();
    }
    BlockPacker packer(store, loadTrackDictionary(store)->zstd, o.threads);
    TrackPlaces places(store);
    std::int64_t reached = std::stoll(metaValue(store, "packed").value_or("0"));
    const std::int64_t total = store.queryInt("SELECT count(*) FROM tracks").value_or(0);
    std::int64_t done =
        store.queryInt("SELECT coalesce(sum(tracks), 0) FROM track_blocks").value_or(0);
    ImportProgress progress(log, "tracks", total, done);
    sqlite::Statement read = store.prepare(plainTracks);
    // Whole blocks a batch.
    const std::size_t batch = (o.batchTracks + blockTracks - 1) / blockTracks * blockTracks;
    for (bool more = true; more;) {
        if (o.keepGoing && !o.keepGoing())
            return false;
        const std::vector<StoredTrack> tracks = readPlain(read, places, reached, batch);
        more = tracks.size() == batch;
        sqlite::Transaction t(store);
        packer.append(tracks);
        if (!tracks.empty())
            reached = tracks.back().id;
        if (more) {
            setMeta(store, "packed", std::to_string(reached));
        } else {
            // The flags were a view of the plain table's bits; a store's reads take them
            // from the packed tracks.
            packer.finish();
            store.exec("DROP VIEW IF EXISTS flags; DROP TABLE tracks; DROP TABLE IF EXISTS places;"
                       "DELETE FROM meta WHERE key = 'packed'");
            setMeta(store, "phase", "done");
        }
        t.commit();
        done += static_cast<std::int64_t>(tracks.size());
        progress.reached(done);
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
