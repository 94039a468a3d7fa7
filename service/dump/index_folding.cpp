#include "dump/index_folding.h"

#include "store/query.h"

#include <algorithm>
#include <thread>

namespace yuesheng::service {

std::vector<std::optional<TrackIndexEntries>> entriesOf(const std::vector<NamedTrack>& tracks,
                                                        std::size_t threads) {
    std::vector<std::optional<TrackIndexEntries>> entries(tracks.size());
    const auto fold = [&](std::size_t from, std::size_t to) {
        for (std::size_t i = from; i < to; ++i)
            entries[i] = indexEntriesOf(tracks[i].name, tracks[i].artist, tracks[i].album);
    };
    // Whole slices, not a few tracks each: a slice's cost is its tracks', far above a
    // thread's start.
    const std::size_t parts = std::clamp<std::size_t>(threads, 1, tracks.size() / 256 + 1);
    const std::size_t slice = (tracks.size() + parts - 1) / parts;
    std::vector<std::jthread> helpers;
    for (std::size_t p = 1; p < parts; ++p)
        helpers.emplace_back(fold, std::min(tracks.size(), p * slice),
                             std::min(tracks.size(), (p + 1) * slice));
    fold(0, std::min(tracks.size(), slice));
    return entries;
}

namespace {

// As gramDocument's: every gram of 1 to 3 characters without a blank (characters as
// UTF-8 lead bytes say, a stray byte one), of each of the texts.
void addGramKeys(std::string_view s, std::vector<index_runs::GramKey>& grams) {
    std::size_t at[4] = {}; // starts of the characters from i, and the end of the third
    const auto charLength = [&](std::size_t i) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
        return std::min(n, s.size() - i);
    };
    for (std::size_t i = 0; i < s.size(); i += charLength(i)) {
        at[0] = i;
        std::size_t n = 0;
        while (n < 3 && at[n] < s.size()) {
            at[n + 1] = at[n] + charLength(at[n]);
            ++n;
        }
        for (std::size_t k = 1; k <= n; ++k) {
            const std::string_view gram = s.substr(i, at[k] - i);
            if (gram.find(' ') != std::string_view::npos)
                break;
            grams.push_back(index_runs::packKey(gram));
        }
    }
}

} // namespace

bool packedEntriesOf(std::string_view name, std::string_view artist, std::string_view album,
                     std::vector<index_runs::GramKey>& grams, std::int64_t (&exactKeys)[2]) {
    grams.clear();
    const std::string title = foldedText(repairUtf8(std::string(name)));
    if (title.empty())
        return false;
    const std::string singer = foldedText(repairUtf8(std::string(artist)));
    exactKeys[0] = exactKey(title);
    exactKeys[1] = exactKey(title + " " + singer);
    addGramKeys(title, grams);
    addGramKeys(singer, grams);
    addGramKeys(foldedText(repairUtf8(std::string(album))), grams);
    std::sort(grams.begin(), grams.end());
    grams.erase(std::unique(grams.begin(), grams.end()), grams.end());
    return true;
}

} // namespace yuesheng::service
