#pragma once
// What the index needs to know of one LRC file: its title and singer, and the character
// set its bytes are in. Files come in UTF-8 (with or without a BOM) or GBK.

#include "store/song_store.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/stat.h>

namespace yuesheng::service {

/// Title and singer are cut to this many characters as they are read: a tag of a megabyte
/// would otherwise reach every page that lists the song.
constexpr std::size_t maxNameCharacters = 256;

struct LrcDescription {
    std::string title;  ///< UTF-8
    std::string singer; ///< UTF-8, may be empty
    Charset charset = Charset::Utf8;
};

/// The file's bytes as UTF-8, and their charset; nullopt (why set) for bytes that are no
/// text file: a NUL byte, a UTF-16 BOM, or bytes that are neither UTF-8 nor GBK.
std::optional<std::pair<std::string, Charset>> decodeLrcBytes(std::string_view bytes,
                                                              std::string& why);

/// Title and singer from the [ti:] and [ar:] tags, each else from a file name of the form
/// singer-song.lrc (the first '-' splits; a name without one is all title). nullopt (why
/// set) when the bytes are no text or hold no time-tagged line ("[" and a digit).
std::optional<LrcDescription> describeLrc(std::string_view bytes, std::string_view fileName,
                                          std::string& why);

/// What identifies one version of a file: when any of it moves, the file is read again.
/// The ctime catches a chmod and a rewrite that kept size and mtime.
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtimeNs = 0;
    std::int64_t ctimeNs = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of what st describes.
FileStamp fileStamp(const struct stat& st);

struct FileRead {
    std::optional<std::string> bytes; ///< set when the file was read whole
    FileStamp stamp;                  ///< of what was opened (fstat), when it was opened
    std::string why;                  ///< why bytes is unset
    bool retry = false; ///< the failure may pass by itself (no access, no descriptor, I/O)
};

/// Reads a regular file of at most maxBytes. The open never blocks (O_NONBLOCK), so a fifo
/// or a device put in a file's place is refused rather than waited on.
FileRead readRegularFile(const std::filesystem::path& path, std::uintmax_t maxBytes);

} // namespace yuesheng::service
