#include "core/lyric_files.h"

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

std::string savedLyricsName(std::string_view singer, std::string_view song) {
    std::string name(singer);
    name += '-';
    name += song;
    name += ".lrc";
    return name;
}

} // namespace yuesheng
