#pragma once
// Decoding of a loaded lyrics file's bytes, and line ends.

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng {

enum class LyricsEncoding { Utf8Bom, Utf16LeBom, Utf16BeBom, Utf8, Gbk };

/// A UTF-8 or UTF-16 byte-order mark decides; else valid UTF-8 that holds at least one
/// multi-byte sequence is UTF-8; everything else (ASCII included) is GBK.
LyricsEncoding detectLyricsEncoding(std::string_view bytes);

/// The file's text as UTF-8, without its byte-order mark. Bytes that begin no valid
/// character become U+FFFD.
std::string lyricsBytesToUtf8(std::string_view bytes);

/// UTF-16 code units (no byte-order mark) to UTF-8. An unpaired surrogate and an odd
/// trailing byte become U+FFFD.
std::string utf16ToUtf8(std::string_view bytes, bool bigEndian);

/// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string repairUtf8(std::string_view bytes);

/// Every CR LF, lone CR and lone LF turned into one LF.
std::string lineEndsToLf(std::string_view text);

/// The lines of text, split at CR LF, CR and LF; a line end at the very end opens no
/// further line. The views point into text.
std::vector<std::string_view> splitLines(std::string_view text);

} // namespace yuesheng
