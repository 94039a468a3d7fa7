/*
 * Walks the link lines once, looking one line ahead, and turns each title line with an LRC line
 * behind it into a result, in page order.
 */
#include "core/result_extraction.h"

#include "core/search.h"
#include "core/str_replace.h"

namespace yuesheng {

namespace {
bool contains(const std::string& line, std::string_view what) {
    return line.find(what) != std::string::npos;
}

std::string titleOf(const std::string& titleLine) {
    // The marker itself ends in a quote, so it must be replaced before the search for the closing
    // one: 搜索 "abc" becomes 下载:abc" and is cut to 下载:abc.
    const std::string replaced = StrReplace(titleLine, marker::titleLink, marker::titlePrefix);
    const auto quote = replaced.find('"');
    return quote == std::string::npos ? std::string() : replaced.substr(0, quote);
}

std::string addressOf(const std::string& lrcLine) {
    const auto tab = lrcLine.find('\t');
    return tab == std::string::npos ? lrcLine : lrcLine.substr(tab + 1);
}
} // namespace

ExtractedResults extractResults(const std::vector<std::string>& linkLines) {
    ExtractedResults out;
    for (std::size_t i = 0; i < linkLines.size(); ++i) {
        if (!contains(linkLines[i], marker::titleLink))
            continue;
        out.titleSeen = true;
        if (i + 1 == linkLines.size() || !contains(linkLines[i + 1], marker::lrcLink))
            continue;
        out.results.push_back({titleOf(linkLines[i]), addressOf(linkLines[i + 1])});
    }
    return out;
}

} // namespace yuesheng
