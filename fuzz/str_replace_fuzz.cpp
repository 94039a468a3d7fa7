// StrReplace on any text, pattern and replacement: every occurrence replaced, leftmost
// first, without overlaps, never starting inside a double-byte character, and nothing
// but the occurrences changed.
#include "core/gbk.h"
#include "core/str_replace.h"
#include "fuzz_check.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yuesheng;
    // pattern NUL replacement NUL text
    const auto [pattern, rest] = fuzz::splitAtNul(fuzz::bytesOf(data, size));
    const auto [replacement, text] = fuzz::splitAtNul(rest);

    const std::string out = StrReplace(text, pattern, replacement);
    if (pattern.empty() || text.empty()) {
        FUZZ_CHECK(out == text);
        return 0;
    }

    // Replaced once more with a byte found in neither, the occurrences show.
    constexpr char mark = '\x01';
    std::string plainText(text), plainPattern(pattern);
    std::erase(plainText, mark);
    std::erase(plainPattern, mark);
    if (plainText.empty() || plainPattern.empty())
        return 0;
    const std::string marked = StrReplace(plainText, plainPattern, std::string(1, mark));
    const std::size_t hits =
        static_cast<std::size_t>(std::count(marked.begin(), marked.end(), mark));
    FUZZ_CHECK(marked.size() + hits * plainPattern.size() == plainText.size() + hits);

    const std::string upperText = gbkUpper(plainText);
    const std::string upperPattern = gbkUpper(plainPattern);
    std::vector<bool> starts(plainText.size() + 1, false);
    for (std::size_t i = 0; i < plainText.size(); i += gbkCharLength(plainText, i))
        starts[i] = true;
    const auto occursAt = [&](std::size_t p) {
        return starts[p] && upperText.compare(p, upperPattern.size(), upperPattern) == 0;
    };
    std::size_t pos = 0; // in plainText
    for (std::size_t m = 0;;) {
        const std::size_t markAt = std::min(marked.find(mark, m), marked.size());
        const std::string_view kept = std::string_view(marked).substr(m, markAt - m);
        FUZZ_CHECK(plainText.compare(pos, kept.size(), kept) == 0);
        // No occurrence was passed over in the kept part.
        for (std::size_t p = pos; p < pos + kept.size(); ++p)
            FUZZ_CHECK(!occursAt(p));
        pos += kept.size();
        if (markAt == marked.size())
            break;
        FUZZ_CHECK(occursAt(pos));
        pos += plainPattern.size();
        m = markAt + 1;
    }
    FUZZ_CHECK(pos == plainText.size());

    // Any replacement: the same occurrences.
    const std::string again = StrReplace(plainText, plainPattern, replacement);
    FUZZ_CHECK(again.size() + hits * plainPattern.size() ==
               plainText.size() + hits * replacement.size());
    return 0;
}
