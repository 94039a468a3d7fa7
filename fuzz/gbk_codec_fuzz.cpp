// GBK (GB18030) and UTF-8 through iconv: decoding then encoding a valid GBK text gives
// its bytes back, and every UTF-8 text GB18030 can hold survives the way through GBK.
#include "core/gbk.h"
#include "core/text_codec.h"
#include "fuzz_check.h"

#include <algorithm>

namespace {

using namespace yuesheng;

constexpr std::string_view replacementChar = "\xEF\xBF\xBD";

// A text of GBK's own shape from any bytes: ASCII kept, else a lead byte and a trail.
std::string gbkShaped(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const auto b = static_cast<unsigned char>(bytes[i]);
        if (b < 0x80) {
            out += static_cast<char>(b);
            continue;
        }
        const auto next = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[++i]) : 0x40;
        out += static_cast<char>(0x81 + (b - 0x80) % 0x7E); // 81..FE
        unsigned trail = 0x40 + next % 0xBE;                // 40..FE without 7F
        if (trail >= 0x7F)
            ++trail;
        out += static_cast<char>(trail);
    }
    return out;
}

void roundTripIfValid(std::string_view gbk) {
    const std::string utf8 = gbkToUtf8(gbk);
    FUZZ_CHECK(isValidUtf8(utf8));
    // A text with a byte that begins no character decodes with U+FFFD in it.
    if (utf8.find(replacementChar) != std::string::npos)
        return;
    FUZZ_CHECK(utf8ToGbk(utf8) == gbk);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = fuzz::bytesOf(data, size);
    roundTripIfValid(bytes);
    roundTripIfValid(gbkShaped(bytes));

    if (!isValidUtf8(bytes))
        return 0;
    const std::string gbk = utf8ToGbk(bytes);
    // A few private-use code points (U+E78D..U+E796 and others that GB18030-2005 moved
    // to standard ones) have no GB18030 bytes in glibc and become '?'; every other
    // character survives.
    const auto marks = [](std::string_view s) { return std::count(s.begin(), s.end(), '?'); };
    if (marks(gbk) != marks(bytes))
        return 0;
    FUZZ_CHECK(gbkToUtf8(gbk) == bytes);
    // The core's character boundaries are the decoder's: each character the core sees in
    // GBK from text decodes on its own to one code point, and they make up the text.
    std::string pieces;
    for (std::size_t i = 0; i < gbk.size();) {
        const std::size_t n = gbkCharLength(gbk, i);
        const std::string one = gbkToUtf8(std::string_view(gbk).substr(i, n));
        const auto lead = static_cast<unsigned char>(one[0]);
        FUZZ_CHECK(one.size() == (lead < 0x80 ? 1u : lead < 0xE0 ? 2u : lead < 0xF0 ? 3u : 4u));
        pieces += one;
        i += n;
    }
    FUZZ_CHECK(pieces == bytes);
    return 0;
}
