#pragma once
// What store_bench and store_routes_bench share, so that the second serves what the first
// made and asks it the same: the files of a stand-in (YUESHENG_BENCH_DIR, tracks), the
// service over the store alone, and the requests, picked from the dump with one seed:
// tracks with synced lyrics, not instrumental, asked by title (searches and pages
// alternate it with a few common words), by names and by id; and a few one-word searches
// that read their budget of matches.

#include "service/service_options.h"
#include "store/sqlite_db.h"
#include "support/percent_encoded.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace yuesheng::bench {

struct StandInFiles {
    std::filesystem::path dir, dump, store;
};

/// The stand-in of `tracks` tracks in YUESHENG_BENCH_DIR (default /tmp/yuesheng-store-bench):
/// its dump and the store made of it in our forms.
inline StandInFiles standInFiles(long tracks) {
    const char* d = std::getenv("YUESHENG_BENCH_DIR");
    StandInFiles f;
    f.dir = d && *d ? std::filesystem::path(d) : std::filesystem::path("/tmp/yuesheng-store-bench");
    f.dump = f.dir / ("dump-" + std::to_string(tracks) + ".sqlite");
    f.store = f.dir / ("store-" + std::to_string(tracks) + ".sqlite");
    return f;
}

/// The service over store alone: no upstream, an empty folder, and the per-user cache in
/// cacheDir (so that nothing of the user's own is read).
inline yuesheng::service::ServiceOptions storeOnlyOptions(const std::filesystem::path& store,
                                                          const std::filesystem::path& cacheDir) {
    setenv("XDG_CACHE_HOME", cacheDir.c_str(), 1);
    std::filesystem::create_directories(cacheDir / "folder");
    yuesheng::service::ServiceOptions options;
    options.folder = cacheDir / "folder";
    options.upstream.reset();
    options.database = store;
    return options;
}

struct StoreTargets {
    /// By kind: page, search, get (by names), id, common, short.
    std::map<std::string, std::vector<std::string>> byKind;
    std::vector<std::int64_t> ids; ///< of the tracks picked
};

inline StoreTargets pickStoreTargets(const std::filesystem::path& dump, long tracks) {
    using namespace yuesheng::service;
    // Blanks as %20 (balance.sh sends them as forms do, as '+').
    const auto encoded = [](const std::string& s) {
        return yuesheng::test::percentEncoded(s, true);
    };
    StoreTargets t;
    sqlite::Database db(dump, sqlite::OpenMode::ReadOnlyImmutable);
    sqlite::Statement pick =
        db.prepare("SELECT t.id, t.name, t.artist_name FROM tracks t JOIN lyrics l "
                   "ON l.id = t.last_lyrics_id WHERE t.id >= ?1 AND l.has_synced_lyrics "
                   "AND NOT l.instrumental LIMIT 1");
    std::mt19937 rng(7);
    const std::vector<std::string> words = {"love", "moon river", "爱", "月光", "永远 王"};
    for (int i = 0; i < 400; ++i) {
        pick.bind(1, static_cast<std::int64_t>(rng() % static_cast<unsigned long>(tracks) + 1));
        if (pick.step()) {
            t.ids.push_back(pick.columnInt(0));
            const std::string title = pick.columnText(1), singer = pick.columnText(2);
            const std::string q = i % 2 ? words[std::size_t(i / 2) % words.size()] : title;
            t.byKind["page"].push_back("/lyric.so?query=" + encoded(q));
            t.byKind["search"].push_back("/api/search?q=" + encoded(q));
            t.byKind["get"].push_back("/api/get?track_name=" + encoded(title) +
                                      "&artist_name=" + encoded(singer));
            t.byKind["id"].push_back("/api/get/" + std::to_string(t.ids.back()));
        }
        pick.reset();
    }
    t.byKind["common"] = {"/api/search?q=love", "/api/search?q=night", "/api/search?q=moon",
                          "/api/search?q=%E7%88%B1"};
    // Words of two characters, whose lists are the unions of their residuals and covering
    // trigrams (gram_covers.h), alone, beside a longer word, and two of them.
    for (const std::string q : {"er", "in", "on", "re", "st", "天火", "雨月", "on love",
                                "re moon", "in night", "天火 爱", "雨月 王", "st er"})
        t.byKind["short"].push_back("/api/search?q=" + encoded(q));
    return t;
}

} // namespace yuesheng::bench
