// Decoding of a loaded file's bytes: always valid UTF-8, UTF-8 kept as it is, the
// UTF-16 decoder inverting an encoder, and line ends that split where they should.
#include "core/text_codec.h"
#include "core/text_decode.h"
#include "fuzz_check.h"

namespace {

using namespace yuesheng;

// The code points of valid UTF-8 as UTF-16 code units, little or big endian.
std::string toUtf16(std::string_view utf8, bool bigEndian) {
    std::string out;
    const auto unit = [&](std::uint32_t u) {
        const char hi = static_cast<char>(u >> 8), lo = static_cast<char>(u & 0xFF);
        out += bigEndian ? hi : lo;
        out += bigEndian ? lo : hi;
    };
    for (std::size_t i = 0; i < utf8.size();) {
        const auto c = static_cast<unsigned char>(utf8[i]);
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        std::uint32_t cp = len == 1 ? c : c & (0x7F >> len);
        for (std::size_t k = 1; k < len; ++k)
            cp = cp << 6 | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
        if (cp >= 0x10000) {
            unit(0xD800 + ((cp - 0x10000) >> 10));
            unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            unit(cp);
        }
        i += len;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::bytesOf(data, size);

    const std::string text = lyricsBytesToUtf8(bytes);
    FUZZ_CHECK(isValidUtf8(text));
    switch (detectLyricsEncoding(bytes)) {
    case LyricsEncoding::Utf8:
        FUZZ_CHECK(text == bytes);
        break;
    case LyricsEncoding::Utf8Bom:
        FUZZ_CHECK(text == repairUtf8(bytes.substr(3)));
        break;
    case LyricsEncoding::Gbk:
        FUZZ_CHECK(text == gbkToUtf8(bytes));
        break;
    case LyricsEncoding::Utf16LeBom:
    case LyricsEncoding::Utf16BeBom:
        break;
    }

    // The two UTF-8 checks agree; a repair is valid and final.
    const std::string repaired = repairUtf8(bytes);
    FUZZ_CHECK(isValidUtf8(repaired));
    FUZZ_CHECK(isValidUtf8(bytes) == (repaired == bytes));
    FUZZ_CHECK(repairUtf8(repaired) == repaired);

    for (const bool bigEndian : {false, true}) {
        FUZZ_CHECK(isValidUtf8(utf16ToUtf8(bytes, bigEndian)));
        FUZZ_CHECK(utf16ToUtf8(toUtf16(repaired, bigEndian), bigEndian) == repaired);
    }

    // Line ends: LF only, the same lines, and the lines joined give the text back.
    const std::string lf = lineEndsToLf(bytes);
    FUZZ_CHECK(lf.find('\r') == std::string::npos);
    const std::vector<std::string_view> lines = splitLines(bytes);
    FUZZ_CHECK(lines == splitLines(lf));
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        FUZZ_CHECK(lines[i].find_first_of("\r\n") == std::string_view::npos);
        joined.append(i ? "\n" : "").append(lines[i]);
    }
    if (lf.ends_with('\n'))
        joined += '\n';
    FUZZ_CHECK(joined == lf);
    return 0;
}
