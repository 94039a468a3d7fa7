/*
 * Sorts its own copy of the matches by a four-part key and returns the ids of the leading ones.
 */
#include "support/best_matches.h"

#include <algorithm>
#include <tuple>

namespace yuesheng::test {

std::vector<std::int64_t> bestIds(std::vector<RankedMatch> matches, std::size_t limit) {
    std::sort(matches.begin(), matches.end(), [](const RankedMatch& a, const RankedMatch& b) {
        return std::tie(a.rank, a.foldedTitle, a.foldedSinger, a.id) <
               std::tie(b.rank, b.foldedTitle, b.foldedSinger, b.id);
    });
    std::vector<std::int64_t> ids;
    // A limit of 0 gives no ids; one beyond the matches gives them all.
    for (std::size_t i = 0; i < matches.size() && i < limit; ++i)
        ids.push_back(matches[i].id);
    return ids;
}

} // namespace yuesheng::test
