// The service's query decoding and matching: a decoded value is valid UTF-8, the link the
// service writes decodes to its query, and a song always answers a query of its own title.
#include "core/text_codec.h"
#include "core/text_decode.h"
#include "fuzz_check.h"
#include "lib/lyric_pages.h"
#include "lib/query.h"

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
    if (const auto value = queryParameter(bytes, "query"))
        FUZZ_CHECK(isValidUtf8(*value));

    // Any text as a query: title NUL singer.
    const auto [rawTitle, rawSinger] = fuzz::splitAtNul(bytes);
    const std::string title = repairUtf8(rawTitle), singer = repairUtf8(rawSinger);
    const std::string both = title + " " + singer;
    FUZZ_CHECK(queryParameter(searchHref(both), "query") == both);

    const Query query(both);
    FUZZ_CHECK(query.empty() == query.words().empty());
    std::string joined;
    for (const std::string& w : query.words()) {
        FUZZ_CHECK(!w.empty() && !holdsBlank(w));
        joined += (joined.empty() ? "" : " ") + w;
    }
    FUZZ_CHECK(query.normalised() == joined);
    FUZZ_CHECK(joined == normaliseBlanks(foldAscii(both)));

    const std::string t = normaliseBlanks(foldAscii(title));
    const std::string s = normaliseBlanks(foldAscii(singer));
    if (!t.empty() && !s.empty())
        FUZZ_CHECK(query.rank(t, s) == MatchRank::ExactTitleAndSinger);
    else if (!query.empty())
        FUZZ_CHECK(query.rank(t, s).has_value());
    if (!t.empty())
        FUZZ_CHECK(Query(title).rank(t, {}) == MatchRank::ExactTitle);
    return 0;
}
