// The service's query decoding and matching: a decoded value is valid UTF-8, the link the
// service writes decodes to its query, and a song always answers a query of its own title.
#include "core/text_codec.h"
#include "core/text_decode.h"
#include "fuzz_check.h"
#include "http/query_string.h"
#include "http/request_target.h"
#include "pages/lyric_pages.h"
#include "store/query.h"

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace yuesheng;
using namespace yuesheng::service;

bool holdsBlank(std::string_view word) {
    return word.find_first_of(" \t") != std::string_view::npos ||
           word.find("\xE3\x80\x80") != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::bytesOf(data, size);

    // Any request target.
    if (const auto value = http::queryParameter(bytes, "query"))
        FUZZ_CHECK(isValidUtf8(*value));
    // An absolute-form target always becomes a path the routes can take.
    if (const auto form = http::originForm(bytes); form && form->absolute)
        FUZZ_CHECK(form->target.starts_with('/') && !form->authority.empty());
    FUZZ_CHECK(http::partialRequestPath(bytes).size() <= bytes.size());

    // Any text as a query: title NUL singer.
    const auto [rawTitle, rawSinger] = fuzz::splitAtNul(bytes);
    const std::string title = repairUtf8(rawTitle), singer = repairUtf8(rawSinger);
    const std::string both = title + " " + singer;
    FUZZ_CHECK(http::queryParameter(searchHref(both), "query") == both);

    const Query query(both);
    FUZZ_CHECK(query.empty() == query.words().empty());
    if (both.size() > Query::maxTextBytes) {
        FUZZ_CHECK(query.empty()); // too long to be a query
        return 0;
    }
    // The words are the distinct blank-separated words of the folded text, in their first
    // order; the normalised text keeps the repeats.
    FUZZ_CHECK(query.normalised() == foldedText(both));
    std::vector<std::string> distinct;
    for (std::string_view rest = query.normalised(); !rest.empty();) {
        const std::size_t blank = rest.find(' ');
        const std::string word(rest.substr(0, blank));
        if (std::find(distinct.begin(), distinct.end(), word) == distinct.end())
            distinct.push_back(word);
        rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    }
    FUZZ_CHECK(query.words() == distinct);
    for (const std::string& w : query.words())
        FUZZ_CHECK(!w.empty() && !holdsBlank(w));

    const std::string t = foldedText(title);
    const std::string s = foldedText(singer);
    if (!t.empty() && !s.empty())
        FUZZ_CHECK(query.rank(t, s) == MatchRank::ExactTitleAndSinger);
    else if (!query.empty())
        FUZZ_CHECK(query.rank(t, s).has_value());
    if (!t.empty())
        FUZZ_CHECK(Query(title).rank(t, {}) == MatchRank::ExactTitle);
    return 0;
}
