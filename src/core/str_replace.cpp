#include "core/str_replace.h"

#include "core/gbk.h"

namespace yuesheng {

std::string StrReplace(std::string_view text, std::string_view pattern,
                       std::string_view replacement) {
    if (pattern.empty() || text.empty())
        return std::string(text);
    const std::string upperText = gbkUpper(text);
    const std::string upperPattern = gbkUpper(pattern);
    const std::string_view hay(upperText);

    std::string result;
    result.reserve(text.size());
    std::size_t current = 0; // always a character boundary
    std::size_t scan = 0;    // next candidate start, a character boundary
    while (scan < text.size()) {
        if (hay.substr(scan, upperPattern.size()) == upperPattern) {
            result.append(text.substr(current, scan - current));
            result.append(replacement);
            current = scan + upperPattern.size();
            // The occurrence may end inside a double-byte character of the text; the
            // next candidate is the first character boundary at or after its end.
            while (scan < current)
                scan += gbkCharLength(text, scan);
            continue;
        }
        scan += gbkCharLength(text, scan);
    }
    result.append(text.substr(current));
    return result;
}

} // namespace yuesheng
