#pragma once
// Search results from the links of a result page.

#include "core/results.h"

#include <string>
#include <vector>

namespace yuesheng {

struct ExtractedResults {
    Flrcs results;          ///< one per title line followed right away by an LRC line
    bool titleSeen = false; ///< the page shows at least one title line
};

/// Pairs each title line (one that contains 搜索, a blank and a straight double quote)
/// with the LRC line right after it (one that contains LRC歌词下载). The title is the
/// title line with the marker replaced by 下载:, cut at its first straight double quote
/// (empty when it has none); the address is the LRC line after its first TAB (the whole
/// line when it has none). Every line is tested as a title line. Link-list lines are
/// GBK: link text, TAB, address.
ExtractedResults extractResults(const std::vector<std::string>& linkLines);

} // namespace yuesheng
