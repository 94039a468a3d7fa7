#pragma once
// The requests store_bench and store_routes_bench ask of a served stand-in, picked from
// its dump with one seed, so that both ask the same: tracks with synced lyrics, not
// instrumental, asked by title (searches and pages alternate it with a few common words),
// by names and by id; and a few one-word searches that read their budget of matches.

#include "store/sqlite_db.h"
#include "support/percent_encoded.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace yuesheng::bench {

struct StoreTargets {
    /// By kind: page, search, get (by names), id, common.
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
    return t;
}

} // namespace yuesheng::bench
