#pragma once
// Names of the lyrics files kept in the lyrics directory. Paths here are file-system
// bytes (UTF-8). Nothing is trimmed; only what a file name cannot hold is replaced.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng {

/// The directory part of a program file's full name, up to and including its last '/'.
/// Empty when the name has none.
std::string programDirectoryOf(std::string_view programFile);

/// Directory, the result's index in decimal, ".lrc": the download target and cache of a result.
std::string numberedLyricsFile(std::string_view directory, std::size_t index);

/// Singer, "-", song, ".lrc": the name a save proposes, and (after a directory) the
/// saved lyrics file a search offers for reuse. Each byte of singer and song that a file
/// name on FAT or NTFS storage cannot hold (control bytes, / \ : * ? " < > |) becomes
/// '_', so that the name is one file name that other devices take too.
std::string savedLyricsName(std::string_view singer, std::string_view song);

/// Numbered lyrics files that every search removes: indexes 0 to 10.
inline constexpr std::size_t lastNumberedFileRemoved = 10;

/// The indexes of the numbered lyrics files a search removes: 0 to 10, and every index
/// the program wrote for the list that search replaces (written, in any order), each once
/// and in ascending order.
std::vector<std::size_t> numberedFilesRemovedBySearch(const std::vector<std::size_t>& written);

} // namespace yuesheng
