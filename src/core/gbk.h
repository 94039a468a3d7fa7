#pragma once
// GBK byte strings: character boundaries and ASCII-only case folding.
//
// Text in the core is a std::string of bytes in GBK. Texts that came from the
// window are GB18030, the superset that keeps GBK's bytes for every GBK character,
// so a four-byte GB18030 sequence is treated as one character as well.

#include <cstddef>
#include <string>
#include <string_view>

namespace yuesheng {

/// Length in bytes (1, 2 or 4) of the character that starts at byte i of s.
/// A lead byte at the very end of s, or one not followed by a valid trail byte,
/// counts as a character of its own.
std::size_t gbkCharLength(std::string_view s, std::size_t i);

inline bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }
inline bool isAsciiLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isAsciiUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline char asciiToUpper(char c) { return isAsciiLower(c) ? char(c - 'a' + 'A') : c; }
inline char asciiToLower(char c) { return isAsciiUpper(c) ? char(c - 'A' + 'a') : c; }

/// Every byte that is an ASCII letter folded to lower case, trail bytes included.
std::string asciiLowerBytes(std::string_view s);

/// True when a and b are equal once every ASCII letter byte is folded.
bool equalsAsciiFolded(std::string_view a, std::string_view b);

/// Upper case as the GBK locale does it: ASCII letters that are characters of their
/// own are upper-cased; multi-byte characters stay as they are. Keeps the length.
std::string gbkUpper(std::string_view s);

/// s with every byte <= 32 (blanks and control bytes) cut from both ends.
std::string_view trimControls(std::string_view s);

} // namespace yuesheng
