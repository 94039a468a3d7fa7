/*
 * Turns the raw bytes of a lyrics file into UTF-8 text and cuts text into lines. lyricsBytesToUtf8
 * has detectLyricsEncoding settle on one encoding, drops the mark if there is one, and hands the
 * rest to the matching converter. Malformed input does not stop the decoding: a replacement
 * character goes in and reading moves on. The line helpers are separate steps that keep no state.
 */
#include "core/text_decode.h"

#include "core/text_codec.h"

#include <cstdint>

namespace yuesheng {

namespace {

constexpr std::string_view utf8Bom = "\xEF\xBB\xBF";
constexpr std::string_view utf16LeBom = "\xFF\xFE";
constexpr std::string_view utf16BeBom = "\xFE\xFF";
constexpr std::string_view replacement = "\xEF\xBF\xBD"; // U+FFFD

// Looks only for a byte outside ASCII; whether the bytes form valid sequences is left to
// isValidUtf8.
bool hasMultiByteSequence(std::string_view s) {
    for (const char c : s)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// Checks neither for surrogates nor for the upper limit, so the caller must rule them out, as
// utf16ToUtf8 does. U+4E0B takes the three-byte branch and becomes E4 B8 8B.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

} // namespace

LyricsEncoding detectLyricsEncoding(std::string_view bytes) {
    if (bytes.starts_with(utf8Bom))
        return LyricsEncoding::Utf8Bom;
    if (bytes.starts_with(utf16LeBom))
        return LyricsEncoding::Utf16LeBom;
    if (bytes.starts_with(utf16BeBom))
        return LyricsEncoding::Utf16BeBom;
    // Pure ASCII reads the same either way; GBK bytes are seldom valid UTF-8.
    if (hasMultiByteSequence(bytes) && isValidUtf8(bytes))
        return LyricsEncoding::Utf8;
    return LyricsEncoding::Gbk;
}

std::string lyricsBytesToUtf8(std::string_view bytes) {
    switch (detectLyricsEncoding(bytes)) {
    case LyricsEncoding::Utf8Bom:
        // The mark alone chose this case, so the rest may still be malformed; the Utf8 case was
        // validated whole and is copied as it is.
        return repairUtf8(bytes.substr(utf8Bom.size()));
    case LyricsEncoding::Utf16LeBom:
        return utf16ToUtf8(bytes.substr(utf16LeBom.size()), false);
    case LyricsEncoding::Utf16BeBom:
        return utf16ToUtf8(bytes.substr(utf16BeBom.size()), true);
    case LyricsEncoding::Utf8:
        return std::string(bytes);
    case LyricsEncoding::Gbk:
        break;
    }
    return gbkToUtf8(bytes);
}

std::string utf16ToUtf8(std::string_view bytes, bool bigEndian) {
    const auto unitAt = [&](std::size_t i) -> std::uint32_t {
        const auto b0 = static_cast<unsigned char>(bytes[i]);
        const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
        return bigEndian ? (b0 << 8 | b1) : (b1 << 8 | b0);
    };
    std::string out;
    // A two-byte unit yields at most three bytes of UTF-8, and a surrogate pair four for four, so
    // whole units fit without growing.
    out.reserve(bytes.size() * 3 / 2);
    const std::size_t units = bytes.size() / 2;
    for (std::size_t u = 0; u < units; ++u) {
        const std::uint32_t unit = unitAt(2 * u);
        if (unit >= 0xD800 && unit <= 0xDBFF && u + 1 < units) {
            const std::uint32_t low = unitAt(2 * (u + 1));
            if (low >= 0xDC00 && low <= 0xDFFF) {
                // D83C DFB5 gives 10000 + F000 + 3B5 = U+1F3B5. The low half is then skipped;
                // after an unpaired high half the next unit is decoded on its own.
                appendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                ++u;
                continue;
            }
        }
        if (unit >= 0xD800 && unit <= 0xDFFF)
            out += replacement;
        else
            appendUtf8(out, unit);
    }
    if (bytes.size() % 2 != 0)
        out += replacement;
    return out;
}

std::string repairUtf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0; i < bytes.size();) {
        std::size_t prefix = 1;
        const std::size_t len = utf8SequenceLength(bytes.substr(i), &prefix);
        if (len > 0) {
            out.append(bytes.substr(i, len));
            i += len;
        } else {
            out += replacement;
            // prefix is at least 1, so the loop advances. E4 B8 followed by A gives one U+FFFD for
            // both bytes, and A is kept.
            i += prefix;
        }
    }
    return out;
}

std::string lineEndsToLf(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
            continue;
        }
        out += '\n';
        if (i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
    }
    return out;
}

std::vector<std::string_view> splitLines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r' && text[i] != '\n')
            continue;
        lines.push_back(text.substr(start, i - start));
        // Without this skip the LF of a CR LF pair would end a second, empty line.
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    // Text after the last line end is a line too: a LF LF b gives a, an empty line and b, while
    // empty text gives no lines.
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

} // namespace yuesheng
