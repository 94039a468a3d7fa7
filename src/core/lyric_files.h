#pragma once
// Names of the lyrics files kept in the program directory. Plain concatenation:
// nothing is trimmed, replaced or escaped. Paths here are file-system bytes (UTF-8).

#include <cstddef>
#include <string>
#include <string_view>

namespace yuesheng {

/// The directory part of a program file's full name, up to and including its last '/'.
/// Empty when the name has none.
std::string programDirectoryOf(std::string_view programFile);

/// Directory, the result's index in decimal, ".lrc": the download target and cache of a result.
std::string numberedLyricsFile(std::string_view directory, std::size_t index);

/// Singer, "-", song, ".lrc": the name a save proposes, and (after a directory) the
/// saved lyrics file a search offers for reuse.
std::string savedLyricsName(std::string_view singer, std::string_view song);

/// Numbered lyrics files that every search removes: indexes 0 to 10.
inline constexpr std::size_t lastNumberedFileRemoved = 10;

} // namespace yuesheng
