#pragma once
#include <string>
#include <string_view>

namespace yuesheng {

/// Replaces every occurrence of pattern in text, ignoring case as the GBK locale
/// does (ASCII letters only), left to right, without overlaps; the inserted
/// replacement is never searched again. An occurrence never begins on a trail byte.
/// GBK bytes in and out. An empty text or pattern gives the text unchanged.
std::string StrReplace(std::string_view text, std::string_view pattern,
                       std::string_view replacement);

} // namespace yuesheng
