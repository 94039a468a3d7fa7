/*
 * Keeps the lyrics records of an import on disk, by partition, between the pass that reads the
 * dump and the work that takes the partitions up again. TrackOrder ranks the tracks, and
 * StagingFiles gathers their records in memory and appends them as zstd frames. A checkpoint notes
 * how long each file is, and resume cuts the files back to that, so work after it can simply be
 * done again. stagedByRank then puts a partition's records in order. Where each track's lyrics
 * ended up goes the same way, through files of places into a table that TrackPlaces reads.
 */
#include "dump/lyrics_staging.h"

#include "dump/lyrics_forms.h"
#include "store/sqlite_db.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// Buffered bytes a partition, and for all at most: a small write now and then per file.
constexpr std::size_t largestBuffer = 1 << 20;
constexpr std::size_t allBuffers = 128 << 20;

// The value none is refused as well, since m_rankOfLyrics uses it for a slot without a track. what
// only names the kind of id in the message.
std::uint32_t narrowed(std::int64_t id, const char* what) {
    if (id < 0 || id >= static_cast<std::int64_t>(TrackOrder::none))
        throw std::runtime_error(std::string("a ") + what +
                                 " id past what the import takes: " + std::to_string(id));
    return static_cast<std::uint32_t>(id);
}

void appendFile(const fs::path& file, std::string_view bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // A file that could not be opened, a failed write and bytes still in the stream's buffer all
    // show here.
    if (!out.flush())
        throw std::runtime_error("cannot write " + file.string());
}

// Appends the file's bytes (none when there is no such file).
void appendContent(std::string& out, const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return;
    in.seekg(0, std::ios::end);
    const auto bytes = static_cast<std::size_t>(in.tellg());
    in.seekg(0);
    const std::size_t at = out.size();
    out.resize(at + bytes);
    if (!in.read(out.data() + at, static_cast<std::streamsize>(bytes)))
        throw std::runtime_error("cannot read " + file.string());
}

// Named anew with the files' frames: a staging of plain records, left by an import before
// them, has none, and is staged afresh.
constexpr std::string_view checkpointName = "checkpoint-frames";

// One of zstd's fast levels: the pass reads the dump as fast as the disk gives it, and its
// staged bytes, a fourth of what it reads, go to the same disk and come back. -3 compresses
// them 1.4 times as fast as level 1, to 13% more bytes.
constexpr int stagingLevel = -3;

// A buffer of records as one zstd frame, on a context of the calling thread's own.
std::string compressed(std::string_view records) {
    thread_local const std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> ctx(ZSTD_createCCtx(),
                                                                                &ZSTD_freeCCtx);
    // The bound is the most a frame of this many bytes can take, so the output always has room;
    // the string is cut to the real length afterwards.
    std::string frame(ZSTD_compressBound(records.size()), '\0');
    const std::size_t n = ZSTD_compressCCtx(ctx.get(), frame.data(), frame.size(), records.data(),
                                            records.size(), stagingLevel);
    if (!ctx || ZSTD_isError(n))
        throw std::runtime_error("cannot compress staged records");
    frame.resize(n);
    return frame;
}

// out sized to n bytes, its memory kept: past what it held, only the growth is zeroed; a
// partition's buffer of some 60 MiB, made anew for each, was zeroed and faulted in whole.
void resizeKept(std::string& out, std::size_t n) {
    if (out.capacity() < n)
        std::string().swap(out); // grown: not copied first
    // Old bytes may remain in the part that was kept, so the caller has to write over all n.
    out.resize(n);
}

// The records of a staging file's frames, one after another, into out.
void decompress(std::string_view frames, std::string& out) {
    // Each frame's length in the file and of its records.
    std::vector<std::pair<std::size_t, std::size_t>> sizes;
    std::size_t all = 0;
    // A first walk over the frames adds up their sizes, so that out is sized once. The size is in
    // each frame's header because compressed() makes a frame in a single call.
    for (std::size_t at = 0; at < frames.size();) {
        const std::string_view rest = frames.substr(at);
        const std::size_t frame = ZSTD_findFrameCompressedSize(rest.data(), rest.size());
        const unsigned long long size = ZSTD_getFrameContentSize(rest.data(), rest.size());
        if (ZSTD_isError(frame) || size == ZSTD_CONTENTSIZE_ERROR ||
            size == ZSTD_CONTENTSIZE_UNKNOWN || size > std::numeric_limits<std::uint32_t>::max())
            throw std::runtime_error("a damaged staging file");
        sizes.emplace_back(frame, static_cast<std::size_t>(size));
        all += static_cast<std::size_t>(size);
        at += frame;
    }
    resizeKept(out, all);
    std::size_t in = 0, to = 0;
    for (const auto& [frame, size] : sizes) {
        // An error code from zstd is never equal to the size expected, so this one comparison
        // catches failures and short frames alike.
        if (ZSTD_decompress(out.data() + to, size, frames.data() + in, frame) != size)
            throw std::runtime_error("a damaged staging file");
        in += frame;
        to += size;
    }
}

} // namespace

// A track's rank is its place in this order, counted from 0. The id settles ties between equal
// names, so the same store gives the same ranks again; staged records of an earlier run, which
// hold only ranks, depend on that.
TrackOrder::TrackOrder(sqlite::Database& store) {
    const std::size_t n =
        static_cast<std::size_t>(store.queryInt("SELECT count(*) FROM tracks").value_or(0));
    const std::int64_t maxLyrics = store.queryInt("SELECT max(lyrics_id) FROM tracks").value_or(0);
    m_trackOfRank.reserve(n);
    m_namesLyrics.reserve(n);
    // One slot for each lyrics id from 0 to the greatest: a greatest id of 10 takes 11 slots.
    // Adding the 1 as size_t keeps the sum from wrapping at 32 bits.
    m_rankOfLyrics.assign(narrowed(maxLyrics, "lyrics") + std::size_t{1}, none);
    sqlite::Statement order =
        store.prepare("SELECT id, lyrics_id FROM tracks ORDER BY artist_name, name, id");
    while (order.step()) {
        const auto rank = static_cast<std::uint32_t>(m_trackOfRank.size());
        m_trackOfRank.push_back(narrowed(order.columnInt(0), "track"));
        m_namesLyrics.push_back(!order.isNull(1));
        if (order.isNull(1))
            continue;
        // Counts tracks and not lyrics rows: two tracks that share a row count twice, and one with
        // a negative id counts too.
        ++m_withLyrics;
        const std::int64_t lyrics = order.columnInt(1);
        if (lyrics < 0)
            continue; // no row of the dump has it
        std::uint32_t& slot = m_rankOfLyrics[static_cast<std::size_t>(lyrics)];
        // The first track in rank order takes the slot and a later one goes to m_shared. If ranks
        // 3 and 8 both name lyrics 40, slot 40 holds 3 and m_shared has 8 under 40.
        if (slot == none)
            slot = rank;
        else
            m_shared.emplace(lyrics, rank);
    }
    if (m_trackOfRank.size() >= none)
        throw std::runtime_error("more tracks than the import takes");
}

// The flags take one byte, and HasEntry among them tells the reader whether a length and an entry
// follow. Rank 300 with an entry of 5 bytes is 2 + 1 + 1 + 5 = 9 bytes.
void appendStaged(std::string& out, std::uint32_t rank, unsigned flags, std::string_view entry) {
    appendVarint(out, rank);
    out.push_back(static_cast<char>(flags));
    if (flags & HasEntry) {
        appendVarint(out, entry.size());
        out.append(entry);
    }
}

// The results are views into content, which must outlive them and stay unchanged.
std::vector<StagedTrack> stagedByRank(std::string_view content) {
    std::vector<StagedTrack> all;
    for (std::size_t at = 0; at < content.size();) {
        const std::size_t start = at;
        StagedTrack t{};
        const std::uint64_t rank = readVarint(content, at);
        // The flags byte must still be there after the rank, or reading it would run past the end.
        if (rank >= TrackOrder::none || at >= content.size())
            throw std::runtime_error("a damaged staging file");
        t.rank = static_cast<std::uint32_t>(rank);
        t.flags = static_cast<unsigned char>(content[at++]);
        if (t.flags & HasEntry) {
            const std::uint64_t n = readVarint(content, at);
            if (n > content.size() - at)
                throw std::runtime_error("a damaged staging file");
            t.entry = content.substr(at, n);
            at += n;
        }
        // The record whole, from its rank to the end of its entry, so it can be staged again
        // without being rebuilt.
        t.record = content.substr(start, at - start);
        all.push_back(t);
    }
    // Needed because the rows come in the order of lyrics ids, and frames in whatever order the
    // threads finished them.
    std::sort(all.begin(), all.end(),
              [](const StagedTrack& a, const StagedTrack& b) { return a.rank < b.rank; });
    return all;
}

namespace {

// Four bytes of track, four of block, one of flags, as appendPlace writes them.
constexpr std::size_t placeBytes = 9;

void appendLittle(std::string& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>(v >> (8 * i) & 0xff));
}

std::uint32_t little(std::string_view in) {
    std::uint32_t v = 0;
    // Through unsigned char first: a byte of 0x80 or more would otherwise widen as a negative
    // number and set all the higher bits. The view must hold at least four bytes.
    for (int i = 0; i < 4; ++i)
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(in[std::size_t(i)])) << (8 * i);
    return v;
}

} // namespace

// Block 0 stands for no block: keepPlaces does not store it, and TrackPlaces reads it as none.
void appendPlace(std::string& out, std::int64_t track, std::int64_t block, unsigned flags) {
    appendLittle(out, narrowed(track, "track"));
    appendLittle(out, narrowed(block, "block"));
    out.push_back(static_cast<char>(flags));
}

// Gathers the places of all partitions in one array indexed by track id, five bytes a track, then
// writes it out in rows of placesChunk tracks. Ids without a place stay zero, which TrackPlaces
// takes as nothing to apply.
void keepPlaces(sqlite::Database& store, const StagingFiles& staging) {
    const std::int64_t last = store.queryInt("SELECT max(id) FROM tracks").value_or(0);
    // Block and flags of each track id, as the table keeps them.
    std::string all((narrowed(last, "track") + std::size_t{1}) * 5, '\0');
    for (std::size_t p = 0; p < staging.partitions(); ++p) {
        const std::string kept = staging.places(p);
        const std::string_view places = kept; // read by views: no copies of the rest
        if (places.size() % placeBytes != 0)
            throw std::runtime_error("a damaged staging file of places");
        for (std::size_t at = 0; at < places.size(); at += placeBytes) {
            const std::uint32_t track = little(places.substr(at));
            if (track >= all.size() / 5)
                throw std::runtime_error("a damaged staging file of places");
            char* place = all.data() + std::size_t{track} * 5;
            // A track may have several places. One without a block leaves a block set before as it
            // is, and the flags are joined, so neither wipes out what the other said.
            if (little(places.substr(at + 4)))
                std::memcpy(place, places.data() + at + 4, 4);
            place[4] = static_cast<char>(place[4] | places[at + 8]);
        }
    }
    // Emptied first, so a second run replaces the rows instead of clashing with their ids.
    store.exec("CREATE TABLE IF NOT EXISTS places (id INTEGER PRIMARY KEY, data BLOB);"
               "DELETE FROM places");
    sqlite::Statement put = store.prepare("INSERT INTO places VALUES (?1, ?2)");
    const std::string_view view = all;
    // The row's id is the track id divided by placesChunk, which is how TrackPlaces finds it. The
    // last row may be shorter.
    for (std::size_t at = 0, chunk = 0; at < view.size(); at += placesChunk * 5, ++chunk) {
        put.bind(1, static_cast<std::int64_t>(chunk))
            .bindBlob(2, view.substr(at, placesChunk * 5))
            .run();
        // SQLite takes new bindings only on a statement that has been reset.
        put.reset();
    }
}

// A store without the table leaves m_read empty, and apply then changes no track.
TrackPlaces::TrackPlaces(sqlite::Database& store) {
    if (store.queryInt("SELECT 1 FROM sqlite_schema WHERE name = 'places' AND type = 'table'"))
        m_read = store.prepare("SELECT data FROM places WHERE id = ?1");
}

// Overlays a track with its block and flags from the table. The row read last is kept, so tracks
// with neighbouring ids mostly cost no further query.
void TrackPlaces::apply(StoredTrack& track) {
    if (!m_read || track.id < 0)
        return;
    const auto chunk = static_cast<std::int64_t>(static_cast<std::size_t>(track.id) / placesChunk);
    if (chunk != m_chunk) {
        const sqlite::Done done(*m_read);
        // A row that is not there is remembered as an empty string, so asking for it again costs
        // nothing and the length check below turns the track away.
        m_data = m_read->bind(1, chunk).step() ? m_read->columnText(0) : std::string();
        m_chunk = chunk;
    }
    // Track placesChunk + 2 is in row 1, at byte 2 * 5 = 10.
    const std::size_t at = static_cast<std::size_t>(track.id) % placesChunk * 5;
    if (at + 5 > m_data.size())
        return;
    const std::uint32_t block = little(std::string_view(m_data).substr(at));
    const auto flags = static_cast<unsigned char>(m_data[at + 4]);
    // All zero means that no place was kept: the track stays as it was read.
    if (!block && !flags)
        return;
    // With flags but no block, an older block number in the track is cleared as well.
    track.block = block ? std::optional<std::int64_t>(block) : std::nullopt;
    track.bits = flags & PlaceBits;
    if (flags & NoLyricsRow)
        track.lyricsId.reset();
}

// The buffers share one limit: up to 128 partitions get 1 MiB each, while 1024 get 128 KiB. Each
// partition also has its own lock for appending to its file.
StagingFiles::StagingFiles(fs::path folder, std::size_t partitions)
    : m_folder(std::move(folder)),
      m_bufferBytes(std::min(largestBuffer, allBuffers / std::max<std::size_t>(partitions, 1))),
      m_buffers(partitions), m_appending(partitions) {}

fs::path StagingFiles::file(std::size_t partition) const {
    return m_folder / ("partition-" + std::to_string(partition));
}

fs::path StagingFiles::carryFile(std::size_t partition) const {
    return m_folder / ("carry-" + std::to_string(partition));
}

// Takes the whole folder away, so carried records and places go along with the staged ones.
void StagingFiles::startAfresh() {
    removeAll();
    fs::create_directories(m_folder);
    m_staged = 0;
    m_complete = false;
}

// Returns the ranges to read on from, or none when everything must be staged again. Call it before
// anything is added, since it may cut or remove the files.
std::vector<StagingFiles::ReadRange> StagingFiles::resume() {
    std::ifstream in(m_folder / checkpointName);
    std::size_t partitions = 0, readers = 0;
    int complete = 0;
    // Another number of partitions would spread the ranks over the files differently, so such a
    // staging is of no use.
    if (!(in >> partitions >> m_staged >> complete >> readers) || partitions != m_buffers.size()) {
        startAfresh();
        return {};
    }
    std::vector<ReadRange> ranges(readers);
    for (ReadRange& r : ranges) {
        if (!(in >> r.reached >> r.last)) {
            startAfresh();
            return {};
        }
    }
    m_complete = complete != 0;
    if (m_complete)
        return ranges; // partitions whose blocks are kept are gone already
    // What was appended after the checkpoint is staged again.
    for (std::size_t p = 0; p < partitions; ++p) {
        std::uintmax_t bytes = 0;
        if (!(in >> bytes)) {
            startAfresh();
            return {};
        }
        std::error_code ec;
        const std::uintmax_t has = fs::file_size(file(p), ec);
        // A missing file is fine only where the checkpoint noted 0 bytes. A shorter one has lost
        // records that the ranges count as read.
        if (ec ? bytes != 0 : has < bytes) {
            startAfresh();
            return {};
        }
        // With 900 bytes noted and 1200 there, the last 300 are cut off. The noted length lies at
        // the end of a frame, so whole frames remain.
        if (!ec && has > bytes)
            fs::resize_file(file(p), bytes);
    }
    return ranges;
}

// Takes no lock itself: checkpoint calls it holding m_mutex.
void StagingFiles::flush(std::size_t partition) {
    std::string& b = m_buffers[partition];
    if (b.empty())
        return;
    appendFile(file(partition), compressed(b));
    b.clear();
}

template <class Append> void StagingFiles::addTo(std::size_t partition, Append append) {
    std::string full;
    {
        std::lock_guard lock(m_mutex);
        std::string& b = m_buffers.at(partition);
        // Under the lock, so each record lands in one piece, and a frame holds whole records.
        append(b);
        if (b.size() < m_bufferBytes)
            return;
        // The swap hands the partition an empty buffer with the same room, so it need not grow
        // again step by step.
        full.reserve(b.capacity());
        full.swap(b);
    }
    // Compressed outside the lock, the other readers adding meanwhile; a partition's
    // frames may land in any order, its records being sorted when read.
    const std::string frame = compressed(full);
    // One lock a partition: two threads with full buffers of the same partition would otherwise
    // mix their frames, while other files can be written meanwhile.
    std::lock_guard appending(m_appending[partition]);
    appendFile(file(partition), frame);
}

void StagingFiles::add(std::size_t partition, std::string_view records) {
    addTo(partition, [&](std::string& b) { b.append(records); });
}

void StagingFiles::add(std::size_t partition, std::uint32_t rank, unsigned flags,
                       std::string_view entry) {
    addTo(partition, [&](std::string& b) { appendStaged(b, rank, flags, entry); });
}

// No add may be running. A buffer that addTo has taken out but not yet appended would be missing
// from the lengths noted here, and resume would cut it off as too new. stageLyrics calls this
// after its threads have joined.
void StagingFiles::checkpoint(const std::vector<ReadRange>& ranges, std::int64_t staged,
                              bool complete) {
    std::lock_guard lock(m_mutex);
    // For 8 partitions and 2 readers: a line such as "8 5000 0 2", then 2 lines of ranges, then 8
    // lengths, in the order resume reads them.
    std::string text = std::to_string(m_buffers.size()) + " " + std::to_string(staged) + " " +
                       (complete ? "1" : "0") + " " + std::to_string(ranges.size()) + "\n";
    for (const ReadRange& r : ranges)
        text += std::to_string(r.reached) + " " + std::to_string(r.last) + "\n";
    for (std::size_t p = 0; p < m_buffers.size(); ++p) {
        // Flushed before it is measured, so the length covers every record the ranges count as
        // read.
        flush(p);
        std::error_code ec;
        const std::uintmax_t bytes = fs::file_size(file(p), ec);
        // A partition that has had no records has no file, and is noted as 0.
        text += std::to_string(ec ? 0 : bytes) + "\n";
    }
    const fs::path made = m_folder / (std::string(checkpointName) + ".new");
    // One left by a run cut short would otherwise be appended to.
    fs::remove(made);
    appendFile(made, text);
    // The rename comes last, once all the lengths are in: until then resume finds the checkpoint
    // before, which still fits the files.
    fs::rename(made, m_folder / checkpointName);
    m_staged = staged;
    m_complete = complete;
    if (complete)
        for (std::string& b : m_buffers)
            std::string().swap(b); // their memory, for the blocks
}

std::string StagingFiles::content(std::size_t partition) const {
    Reading r;
    content(partition, r);
    // Moved explicitly, since a member of a local is copied on return otherwise.
    return std::move(r.content);
}

// Reads only what is in the file, not what is still buffered, so a checkpoint must come first.
// Passing the same Reading again reuses the memory of both its strings; a partition without a file
// gives empty content.
void StagingFiles::content(std::size_t partition, Reading& into) const {
    std::ifstream in(file(partition), std::ios::binary);
    std::size_t bytes = 0;
    if (in) {
        in.seekg(0, std::ios::end);
        bytes = static_cast<std::size_t>(in.tellg());
        in.seekg(0);
    }
    resizeKept(into.frames, bytes);
    if (bytes && !in.read(into.frames.data(), static_cast<std::streamsize>(bytes)))
        throw std::runtime_error("cannot read " + file(partition).string());
    decompress(into.frames, into.content);
}

// Carried records are kept as they are, not as zstd frames, so they need no decompress.
std::string StagingFiles::carried(std::size_t partition) const {
    std::string content;
    appendContent(content, carryFile(partition));
    return content;
}

// Written beside the file and renamed over it, so a run cut short leaves the former content or the
// new one, not a part.
void StagingFiles::replace(const fs::path& file, std::string_view bytes) {
    const fs::path made = file.string() + ".new";
    fs::remove(made);
    appendFile(made, bytes);
    fs::rename(made, file);
}

void StagingFiles::carry(std::size_t partition, std::string_view records) {
    replace(carryFile(partition), records);
}

fs::path StagingFiles::placesFile(std::size_t partition) const {
    return m_folder / ("places-" + std::to_string(partition));
}

// Replaces what was kept for the partition, so doing a partition again does not add its places
// twice.
void StagingFiles::keepPlaces(std::size_t partition, std::string_view places) {
    replace(placesFile(partition), places);
}

std::string StagingFiles::places(std::size_t partition) const {
    std::string places;
    appendContent(places, placesFile(partition));
    return places;
}

// The places file stays, as keepPlaces still has to read it. A complete checkpoint does not miss
// the dropped files, because resume returns before it looks at their lengths.
void StagingFiles::drop(std::size_t partition) {
    std::error_code ec;
    fs::remove(file(partition), ec);
    fs::remove(carryFile(partition), ec);
}

// Places go too, so keepPlaces must have put them in the store before this.
void StagingFiles::removeAll() {
    std::error_code ec;
    fs::remove_all(m_folder, ec);
}

} // namespace yuesheng::service
