#pragma once
// What the index needs to know of one LRC file: its title and singer, and the character
// set its bytes are in. Files come in UTF-8 (with or without a BOM) or GBK.

#include <optional>
#include <string>
#include <string_view>

namespace yuesheng::service {

enum class Charset { Utf8, Gbk };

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

/// "text/plain; charset=utf-8" or "text/plain; charset=gbk".
std::string lrcContentType(Charset charset);

} // namespace yuesheng::service
