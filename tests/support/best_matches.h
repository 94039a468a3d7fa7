#pragma once
// The order a store answers its matches in, for tests that work an answer out themselves:
// by rank, then folded title, folded singer and id.

#include "store/query.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace yuesheng::test {

struct RankedMatch {
    service::MatchRank rank;
    std::string_view foldedTitle, foldedSinger;
    std::int64_t id;
};

/// The ids of the first `limit` of matches in that order.
std::vector<std::int64_t> bestIds(std::vector<RankedMatch> matches, std::size_t limit);

} // namespace yuesheng::test
