#pragma once
// Conversions between GBK byte strings and UTF-8.
//
// GBK is read and written as GB18030, its superset: every GBK character keeps its
// GBK bytes, and a character GBK cannot hold still survives the round trip.

#include <cstddef>
#include <string>
#include <string_view>

namespace yuesheng {

/// GBK (GB18030) bytes to UTF-8. A byte that begins no valid character becomes U+FFFD.
std::string gbkToUtf8(std::string_view gbk);

/// UTF-8 to GBK (GB18030) bytes. An invalid UTF-8 byte becomes '?', and so does each of
/// the few private-use characters that glibc's GB18030 holds no bytes for.
std::string utf8ToGbk(std::string_view utf8);

/// Length of the well-formed UTF-8 sequence at the start of s (which must not be empty),
/// or 0 when there is none; then *prefix, if given, is the length of the longest start
/// of a well-formed sequence there (at least 1).
std::size_t utf8SequenceLength(std::string_view s, std::size_t* prefix = nullptr);

/// Whether s holds at i a character of three bytes whose lead does not narrow its second
/// byte (not E0, not ED): most of CJK text, valid when both after it are continuation
/// bytes. Inline: checkers go through runs of them without a call a character.
inline bool plainThreeBytes(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    return c >= 0xE1 && c <= 0xEF && c != 0xED && s.size() - i >= 3 &&
           (static_cast<unsigned char>(s[i + 1]) & 0xC0) == 0x80 &&
           (static_cast<unsigned char>(s[i + 2]) & 0xC0) == 0x80;
}

/// True when s is well-formed UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(std::string_view s);

} // namespace yuesheng
