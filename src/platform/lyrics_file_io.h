#pragma once
// Reading a lyrics file into the memo's text, and writing the memo's text back.

#include <QString>
#include <cstdint>

namespace yuesheng {

/// Largest lyrics file that is loaded (32 MiB); a larger one is an error.
inline constexpr std::int64_t maxLyricsFileBytes = std::int64_t{32} * 1024 * 1024;

/// The whole file, decoded (byte-order mark, UTF-8 with multi-byte characters, else
/// GBK), with every CR LF, CR and LF turned into '\n'. Throws std::runtime_error (UTF-8
/// message naming the file) when the file cannot be read or exceeds maxLyricsFileBytes.
QString loadLyricsText(const QString& path);

/// Writes text with each '\n' as CR LF, as GBK bytes (GB18030 where GBK has no
/// character), no byte-order mark. A file already there is moved to the user's desktop
/// trash and the new one put in its place at once; a save that fails leaves the old file
/// where it was, also when the trash cannot take it. Throws std::runtime_error (UTF-8
/// message as for loadLyricsText).
void saveLyricsText(const QString& path, const QString& text);

/// Takes a lyrics file out of its directory: into the user's desktop trash (from which it
/// can be restored) where a trash takes it, else deleted. False when it is still there.
bool discardLyricsFile(const QString& path);

} // namespace yuesheng
