#include "core/text_codec.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iconv.h>
#include <memory>
#include <stdexcept>

namespace yuesheng {

namespace {

struct IconvCloser {
    void operator()(void* cd) const { iconv_close(static_cast<iconv_t>(cd)); }
};
using IconvHandle = std::unique_ptr<void, IconvCloser>;

IconvHandle openIconv(const char* to, const char* from) {
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1))
        throw std::runtime_error(std::string("no conversion from ") + from + " to " + to);
    return IconvHandle(cd);
}

// Converts all of in; on a byte that starts no valid sequence, appends the
// substitute and goes on after that byte, or after the whole character when the
// input is UTF-8 and holds a well-formed character there that the target cannot.
std::string convert(const char* to, const char* from, std::string_view in,
                    std::string_view substitute, bool fromUtf8) {
    IconvHandle cd = openIconv(to, from);
    std::string out;
    out.reserve(in.size() * 2 + 16);
    char buffer[4096];
    char* src = const_cast<char*>(in.data());
    std::size_t srcLeft = in.size();
    while (srcLeft > 0) {
        char* dst = buffer;
        std::size_t dstLeft = sizeof buffer;
        const std::size_t rc =
            iconv(static_cast<iconv_t>(cd.get()), &src, &srcLeft, &dst, &dstLeft);
        out.append(buffer, static_cast<std::size_t>(dst - buffer));
        if (rc != static_cast<std::size_t>(-1))
            continue;
        if (errno == E2BIG)
            continue;
        // EILSEQ, or EINVAL for a sequence cut off at the end of the input.
        out.append(substitute);
        const std::size_t skip =
            fromUtf8 ? std::max<std::size_t>(1, utf8SequenceLength({src, srcLeft})) : 1;
        src += skip;
        srcLeft -= skip;
        iconv(static_cast<iconv_t>(cd.get()), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

} // namespace

std::string gbkToUtf8(std::string_view gbk) {
    return convert("UTF-8", "GB18030", gbk, "\xEF\xBF\xBD", false);
}

std::string utf8ToGbk(std::string_view utf8) {
    return convert("GB18030", "UTF-8", utf8, "?", true);
}

std::size_t utf8SequenceLength(std::string_view s, std::size_t* prefix) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    std::size_t ignored;
    if (prefix == nullptr)
        prefix = &ignored;
    *prefix = 1;
    const unsigned char c = p[0];
    if (c < 0x80)
        return 1;
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        len = 3;
        if (c == 0xE0)
            lo = 0xA0;
        if (c == 0xED)
            hi = 0x9F; // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        len = 4;
        if (c == 0xF0)
            lo = 0x90;
        if (c == 0xF4)
            hi = 0x8F; // nothing above U+10FFFF
    } else {
        return 0;
    }
    for (std::size_t k = 1; k < len; ++k) {
        if (k >= n)
            return 0;
        const unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
        if (p[k] < min || p[k] > max)
            return 0;
        *prefix = k + 1;
    }
    return len;
}

namespace {

bool eightAscii(const char* p) {
    std::uint64_t eight;
    std::memcpy(&eight, p, 8);
    return !(eight & 0x8080808080808080u);
}

} // namespace

bool isValidUtf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        // ASCII eight bytes at a time: most of a lyrics text in most languages.
        if (s.size() - i >= 8 && eightAscii(s.data() + i)) {
            i += 8;
            continue;
        }
        // Most of CJK text: three bytes, of a lead that does not narrow the second byte (not
        // E0, not ED), checked here rather than by a call a character.
        if (plainThreeBytes(s, i)) {
            do
                i += 3;
            while (i < s.size() && plainThreeBytes(s, i));
            continue;
        }
        const std::size_t len = utf8SequenceLength(s.substr(i));
        if (len == 0)
            return false;
        i += len;
    }
    return true;
}

} // namespace yuesheng
