#include "core/lyric_files.h"

#include <algorithm>

namespace yuesheng {

std::string programDirectoryOf(std::string_view programFile) {
    const auto slash = programFile.rfind('/');
    if (slash == std::string_view::npos)
        return {};
    return std::string(programFile.substr(0, slash + 1));
}

std::string numberedLyricsFile(std::string_view directory, std::size_t index) {
    return std::string(directory) + std::to_string(index) + ".lrc";
}

namespace {

// '/' would make the name a path into a folder, NUL would end it, and the storage of
// phones and players (FAT, NTFS) refuses control bytes and the rest; in UTF-8 none of
// these bytes occurs inside a multi-byte character.
bool refusedInFileName(char c) {
    return static_cast<unsigned char>(c) < 0x20 ||
           std::string_view("/\\:*?\"<>|").find(c) != std::string_view::npos;
}

void appendNamePart(std::string& name, std::string_view part) {
    for (const char c : part)
        name += refusedInFileName(c) ? '_' : c;
}

} // namespace

std::string savedLyricsName(std::string_view singer, std::string_view song) {
    std::string name;
    appendNamePart(name, singer);
    name += '-';
    appendNamePart(name, song);
    name += ".lrc";
    return name;
}

std::vector<std::size_t> numberedFilesRemovedBySearch(const std::vector<std::size_t>& written) {
    std::vector<std::size_t> indexes(lastNumberedFileRemoved + 1);
    for (std::size_t i = 0; i <= lastNumberedFileRemoved; ++i)
        indexes[i] = i;
    indexes.insert(indexes.end(), written.begin(), written.end());
    std::sort(indexes.begin(), indexes.end());
    indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
    return indexes;
}

} // namespace yuesheng
