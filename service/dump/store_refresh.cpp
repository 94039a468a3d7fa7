// A newer dump over a store made from an older one (store_import.h): every track compared,
// and only what changed written, a batch of tracks a transaction; cut short, it goes on
// after the last batch it wrote.

#include "dump/block_reader.h"
#include "dump/dump_index.h"
#include "dump/import_progress.h"
#include "dump/store_file.h"
#include "dump/store_import.h"
#include "dump/store_update.h"

#include <unordered_set>

namespace yuesheng::service::store_import {

// Walks the dump's tracks in id order beside the store's, batch by batch, and hands differences to
// the updater, whose flush shares a transaction with the mark of how far the walk got. Two meta
// keys carry a run that was cut short: which dump it was bringing in, and the last track id done.
// Removal works from the same walk: store ids in the stretch a batch covered that the dump did not
// give. Returns false only when keepGoing stops it, with the summary left untouched.
bool refreshStore(const ImportOptions& o, ImportSummary& summary,
                  const std::function<void(const std::string&)>& log) {
    sqlite::Database dump(o.dump, sqlite::OpenMode::ReadOnlyImmutable);
    StoreUpdater up(o.store);
    sqlite::Database& store = up.db();
    const std::string identity = dumpIdentity(o.dump);
    // Progress counts only for the dump it was made with: an absent or different identity starts
    // again from id 0.
    if (metaValue(store, "refresh_of") != identity) {
        sqlite::Transaction t(store);
        setMeta(store, "refresh_of", identity);
        setMeta(store, "refreshed", "0");
        t.commit();
    } else {
        log("bringing " + o.store.string() + " up to date goes on after track " +
            metaValue(store, "refreshed").value_or("0"));
    }
    std::int64_t reached = std::stoll(metaValue(store, "refreshed").value_or("0"));
    const std::int64_t total = dump.queryInt("SELECT count(*) FROM tracks").value_or(0);
    ImportProgress progress(
        log, "changes", total,
        dump.queryInt("SELECT count(*) FROM tracks WHERE id <= " + std::to_string(reached))
            .value_or(0));
    // The lyrics id is taken from the joined row, so a track whose last_lyrics_id is null or
    // matches no row comes back with a null id and both flags 0.
    sqlite::Statement rows = dump.prepare(
        "SELECT t.id, t.name, t.artist_name, t.album_name, t.duration, l.has_synced_lyrics, "
        "l.instrumental, l.id FROM tracks t LEFT JOIN lyrics l ON l.id = t.last_lyrics_id "
        "WHERE t.id > ?1 ORDER BY t.id LIMIT ?2");
    sqlite::Statement texts =
        dump.prepare("SELECT plain_lyrics, synced_lyrics FROM lyrics WHERE id = ?1");
    sqlite::Statement block = store.prepare("SELECT data FROM blocks WHERE id = ?1");
    BlockReader blocks(loadDictionary(store));
    std::int64_t seen = 0, changed = 0, removed = 0;
    for (bool more = true; more;) {
        // Asked between transactions, so stopping here loses no batch already committed.
        if (o.keepGoing && !o.keepGoing())
            return false;
        sqlite::Transaction t(store);
        std::unordered_set<std::int64_t> inDump;
        std::size_t n = 0;
        // Kept before the rows move reached on: the removal below needs both ends of the batch's
        // stretch.
        const std::int64_t from = reached;
        {
            const sqlite::Done done(rows);
            rows.bind(1, reached).bind(2, static_cast<std::int64_t>(o.batchTracks));
            for (; rows.step(); ++n) {
                TrackChange c;
                c.id = reached = rows.columnInt(0);
                inDump.insert(c.id);
                c.title = rows.columnText(1);
                c.artist = rows.columnText(2);
                c.album = rows.columnText(3);
                c.duration = rows.columnDouble(4);
                c.synced = rows.columnInt(5) != 0;
                c.instrumental = rows.columnInt(6) != 0;
                if (!rows.isNull(7))
                    c.lyricsId = rows.columnInt(7);
                // The tracks are asked in id order: a block of them is read once.
                const std::optional<TrackView> have = up.tracks().find(c.id);
                bool same = have && have->name == c.title && have->artist == c.artist &&
                            have->album == c.album && have->duration == c.duration &&
                            have->bits == ((c.synced ? SyncedLyrics : 0) |
                                           (c.instrumental ? Instrumental : 0));
                // A row of the dump's lyrics is one version, never changed in place.
                const bool sameRow = c.lyricsId && have && have->lyricsId == c.lyricsId;
                std::optional<TrackLyrics> now =
                    c.lyricsId ? lyricsRow(texts, *c.lyricsId) : std::nullopt;
                // A new lyrics id alone is not a change. If the store has id 40 and the dump 52
                // with equal texts, the track is skipped and the store keeps 40. With no lyrics on
                // either side, both are empty and equal.
                if (same && !sameRow) {
                    std::optional<TrackLyrics> before;
                    if (const std::optional<std::int64_t> b = have->block) {
                        before = blocks.lyrics(
                            *b,
                            [&] {
                                block.reset();
                                block.bind(1, *b).step();
                                return block.columnView(0);
                            },
                            c.id);
                        // The view handed out above points into the statement's row, so the reset
                        // waits until the lyrics are taken from it.
                        block.reset();
                    }
                    same = before == now;
                }
                if (same)
                    continue;
                c.lyrics = now.value_or(TrackLyrics{});
                up.apply(c);
                ++changed;
            }
        }
        // A full batch may have more behind it. With batches of 1000, a dump of 2000 tracks takes
        // a third, empty one, which still does the last removal and the closing marks.
        more = n == o.batchTracks;
        // Tracks the dump no longer has.
        std::vector<std::int64_t> gone;
        // Gaps between the dump's ids are covered too: after 100, a batch ending at 250 without
        // 180 removes the store's 180. The last batch has no upper end, so tracks past the dump's
        // last id go as well.
        for (const std::int64_t id :
             up.tracks().idsIn(from, more ? reached : std::numeric_limits<std::int64_t>::max()))
            if (!inDump.contains(id))
                gone.push_back(id);
        for (const std::int64_t id : gone)
            up.remove(id);
        removed += static_cast<std::int64_t>(gone.size());
        up.flush();
        // Committed with the batch's changes: a mark ahead of them would make a resumed run pass
        // over tracks never written.
        setMeta(store, "refreshed", std::to_string(reached));
        if (!more) {
            // The store takes the new dump's identity only with the last batch, as the resume
            // marks go.
            setMeta(store, "dump", identity);
            store.exec("DELETE FROM meta WHERE key IN ('refresh_of', 'refreshed')");
        }
        t.commit();
        seen += static_cast<std::int64_t>(n);
        progress.reached(progress.first() + seen);
    }
    summary.tracks = up.tracks().count();
    // Counted from this run's start; changes written before an interruption are not included.
    summary.entries = changed;
    log("import: " + std::to_string(changed) + " tracks changed or new, " +
        std::to_string(removed) + " gone");
    summary.complete = true;
    return true;
}

} // namespace yuesheng::service::store_import
