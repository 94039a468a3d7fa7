#include "lib/lyric_index.h"

#include <algorithm>
#include <array>
#include <fstream>
#include <iostream>
#include <sys/stat.h>
#include <unordered_map>

namespace yuesheng::service {

namespace fs = std::filesystem;

namespace {

// A file written this recently may still be being written: look again a little later.
constexpr auto settleTime = std::chrono::seconds(3);
constexpr auto recheckInterval = std::chrono::milliseconds(250);

struct Stamp {
    bool present = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtimeNs = 0;
    std::uintmax_t size = 0;
    bool operator==(const Stamp&) const = default;
};

std::int64_t nanoseconds(const timespec& t) {
    return std::int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
}

Stamp stampOf(const fs::path& p, bool follow) {
    struct stat st {};
    const int rc = follow ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
    if (rc != 0)
        return {};
    return {true, st.st_dev, st.st_ino, nanoseconds(st.st_mtim),
            static_cast<std::uintmax_t>(st.st_size)};
}

std::int64_t wallClockNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool isLrcName(const std::string& name) {
    if (name.empty() || name.front() == '.' || name.size() < 5)
        return false;
    return foldAscii(name.substr(name.size() - 4)) == ".lrc";
}

// The file's real place, when it lies inside the folder (a symbolic link may point away).
std::optional<fs::path> insideFolder(const fs::path& folder, const std::string& name) {
    std::error_code ec;
    const fs::path base = fs::canonical(folder, ec);
    if (ec)
        return std::nullopt;
    const fs::path real = fs::canonical(base / name, ec);
    if (ec || real.parent_path() != base)
        return std::nullopt;
    return real;
}

std::optional<std::string> readAtMost(const fs::path& p, std::uintmax_t limit) {
    std::ifstream in(p, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string bytes;
    std::array<char, 16384> buffer;
    while (in.read(buffer.data(), buffer.size()) || in.gcount() > 0) {
        bytes.append(buffer.data(), static_cast<std::size_t>(in.gcount()));
        if (bytes.size() > limit)
            return std::nullopt;
    }
    return bytes;
}

// Bytes of the UTF-8 character at i (1 for a stray byte).
std::size_t utf8Length(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - i);
}

// Calls fn(gram, isPair) for every character and every pair of adjacent characters.
template <class Fn> void forEachGram(std::string_view s, Fn fn) {
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t a = utf8Length(s, i);
        fn(s.substr(i, a), false);
        if (i + a < s.size())
            fn(s.substr(i, a + utf8Length(s, i + a)), true);
        i += a;
    }
}

// One write per line, so that lines from request threads do not interleave.
void logToStderr(const std::string& line) {
    std::cerr << ("yuesheng-service: " + line + '\n') << std::flush;
}

} // namespace

struct LyricIndex::Entry {
    IndexedSong song;
    std::string foldedTitle, foldedSinger;
    Stamp stamp;
    bool skipped = false; // kept so that a skipped file is reported once, not at every rescan
};

struct LyricIndex::Snapshot {
    Stamp folder;
    std::chrono::steady_clock::time_point scannedAt;
    bool unsettled = false;
    std::map<std::string, std::shared_ptr<const Entry>> byName;
    std::vector<const Entry*> songs; // by folded title, singer, file name
    std::unordered_map<int, const Entry*> byId;
    // For each character and each pair of adjacent characters in a folded title or
    // singer, the songs (positions in songs, ascending) that hold it. A word can only
    // occur in a song that holds all its pairs, so the shortest such list bounds a search.
    std::unordered_map<std::string, std::vector<std::uint32_t>> grams;
};

LyricIndex::LyricIndex(fs::path folder, std::function<void(const std::string&)> log)
    : m_folder(std::move(folder)), m_log(log ? std::move(log) : logToStderr) {
    std::lock_guard scan(m_scanMutex);
    rescan(Snapshot{});
}

LyricIndex::~LyricIndex() = default;

std::shared_ptr<const LyricIndex::Snapshot> LyricIndex::current() {
    const auto load = [this] {
        std::lock_guard lock(m_snapshotMutex);
        return m_snapshot;
    };
    std::shared_ptr<const Snapshot> snap = load();
    const auto stale = [this](const Snapshot& s) {
        return stampOf(m_folder, true) != s.folder ||
               (s.unsettled && std::chrono::steady_clock::now() - s.scannedAt >= recheckInterval);
    };
    if (!stale(*snap))
        return snap;
    std::unique_lock scan(m_scanMutex, std::try_to_lock);
    if (!scan.owns_lock())
        return snap; // another request is rescanning; this one answers from the listing it has
    snap = load();
    if (stale(*snap)) {
        rescan(*snap);
        snap = load();
    }
    return snap;
}

void LyricIndex::rescan(const Snapshot& previous) {
    auto next = std::make_shared<Snapshot>();
    next->folder = stampOf(m_folder, true);
    next->scannedAt = std::chrono::steady_clock::now();
    const std::int64_t now = wallClockNs();
    // A time far ahead of the clock (a file from a machine whose clock runs fast) is not
    // "being written now": it would keep the index looking again for ever.
    const auto recent = [&](const Stamp& s) {
        const std::int64_t age = now - s.mtimeNs;
        return age > -1'000'000'000 && age < std::chrono::nanoseconds(settleTime).count();
    };
    next->unsettled = next->folder.present && recent(next->folder);

    std::error_code ec;
    fs::directory_iterator it(m_folder, ec);
    if (ec) {
        if (previous.folder.present ||
            previous.scannedAt == std::chrono::steady_clock::time_point{})
            m_log("cannot read the folder " + m_folder.string() + ": " + ec.message());
    }
    for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!isLrcName(name))
            continue;
        const fs::path path = m_folder / name;
        Stamp stamp = stampOf(path, false);
        if (!stamp.present)
            continue;
        const bool link = fs::is_symlink(fs::symlink_status(path, ec));
        ec.clear();
        if (link) {
            if (!insideFolder(m_folder, name))
                continue;
            stamp = stampOf(path, true);
        }
        if (!fs::is_regular_file(path, ec)) {
            ec.clear();
            continue;
        }
        if (recent(stamp))
            next->unsettled = true;

        if (const auto old = previous.byName.find(name);
            old != previous.byName.end() && old->second->stamp == stamp) {
            next->byName.emplace(name, old->second);
            continue;
        }

        auto entry = std::make_shared<Entry>();
        entry->stamp = stamp;
        std::string why;
        std::optional<LrcDescription> d;
        if (stamp.size > maxFileBytes) {
            why = "larger than " + std::to_string(maxFileBytes >> 20) + " MiB";
        } else if (const auto bytes = readAtMost(path, maxFileBytes)) {
            d = describeLrc(*bytes, name, why);
        } else {
            why = "cannot be read";
        }
        if (!d) {
            entry->skipped = true;
            m_log("skipped " + path.string() + ": " + why);
        } else {
            auto [id, added] = m_ids.try_emplace(name, m_nextId);
            if (added)
                ++m_nextId;
            entry->song = {id->second, std::move(d->title), std::move(d->singer), name};
            entry->foldedTitle = normaliseBlanks(foldAscii(entry->song.title));
            entry->foldedSinger = normaliseBlanks(foldAscii(entry->song.singer));
        }
        next->byName.emplace(name, std::move(entry));
    }

    for (const auto& [name, entry] : next->byName)
        if (!entry->skipped)
            next->songs.push_back(entry.get());
    std::sort(next->songs.begin(), next->songs.end(), [](const Entry* a, const Entry* b) {
        return std::tie(a->foldedTitle, a->foldedSinger, a->song.fileName) <
               std::tie(b->foldedTitle, b->foldedSinger, b->song.fileName);
    });
    for (std::uint32_t k = 0; k < next->songs.size(); ++k) {
        const Entry* e = next->songs[k];
        next->byId.emplace(e->song.id, e);
        const auto add = [&](std::string_view gram, bool) {
            std::vector<std::uint32_t>& list = next->grams[std::string(gram)];
            if (list.empty() || list.back() != k)
                list.push_back(k);
        };
        forEachGram(e->foldedTitle, add);
        forEachGram(e->foldedSinger, add);
    }

    std::lock_guard lock(m_snapshotMutex);
    m_snapshot = std::move(next);
}

std::vector<SongMatch> LyricIndex::search(const Query& query) {
    const std::shared_ptr<const Snapshot> snap = current();
    if (query.empty())
        return {};
    // The candidates are the songs of the shortest gram list of any word; rank() decides.
    static const std::vector<std::uint32_t> none;
    const std::vector<std::uint32_t>* candidates = nullptr;
    for (const std::string& word : query.words()) {
        forEachGram(word, [&](std::string_view gram, bool pair) {
            if (!pair && word.size() > utf8Length(word, 0))
                return; // a word of several characters is bounded by its pairs
            const auto it = snap->grams.find(std::string(gram));
            const std::vector<std::uint32_t>* list = it == snap->grams.end() ? &none : &it->second;
            if (!candidates || list->size() < candidates->size())
                candidates = list;
        });
    }
    std::array<std::vector<const Entry*>, 3> byRank;
    for (const std::uint32_t k : candidates ? *candidates : none) {
        const Entry* e = snap->songs[k];
        if (const auto rank = query.rank(e->foldedTitle, e->foldedSinger))
            byRank[static_cast<std::size_t>(*rank)].push_back(e);
    }
    std::vector<SongMatch> matches;
    for (std::size_t r = 0; r < byRank.size(); ++r)
        for (const Entry* e : byRank[r]) {
            if (matches.size() == maxMatches)
                return matches;
            matches.push_back({e->song, static_cast<MatchRank>(r)});
        }
    return matches;
}

std::optional<StoredLrc> LyricIndex::lrc(int id) {
    const std::shared_ptr<const Snapshot> snap = current();
    const auto it = snap->byId.find(id);
    if (it == snap->byId.end())
        return std::nullopt;
    const auto real = insideFolder(m_folder, it->second->song.fileName);
    if (!real)
        return std::nullopt;
    std::optional<std::string> bytes = readAtMost(*real, maxFileBytes);
    if (!bytes)
        return std::nullopt;
    std::string why;
    const auto decoded = decodeLrcBytes(*bytes, why);
    if (!decoded)
        return std::nullopt;
    return StoredLrc{std::move(*bytes), decoded->second};
}

std::size_t LyricIndex::size() {
    return current()->songs.size();
}

} // namespace yuesheng::service
