/*
 * Finds character boundaries in GBK bytes and changes or compares ASCII letters. gbkUpper steps by
 * gbkCharLength to spare trail bytes; the two folding functions go byte by byte.
 */
#include "core/gbk.h"

namespace yuesheng {

namespace {
bool isLead(unsigned char c) { return c >= 0x81 && c <= 0xFE; }
bool isFourByteSecond(unsigned char c) { return c >= 0x30 && c <= 0x39; }
bool isTrail(unsigned char c) { return c >= 0x40 && c <= 0xFE && c != 0x7F; }
} // namespace

std::size_t gbkCharLength(std::string_view s, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    if (!isLead(at(i)) || i + 1 >= s.size())
        return 1;
    // A digit lies below the two-byte trail range, so the forms cannot be confused: 81 30 81 30
    // gives 4, a cut-off 81 30 gives 1.
    if (isFourByteSecond(at(i + 1)) && i + 3 < s.size() && isLead(at(i + 2)) &&
        isFourByteSecond(at(i + 3)))
        return 4;
    return isTrail(at(i + 1)) ? 2 : 1;
}

std::string asciiLowerBytes(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        c = asciiToLower(c);
    return out;
}

bool equalsAsciiFolded(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (asciiToLower(a[i]) != asciiToLower(b[i]))
            return false;
    return true;
}

std::string gbkUpper(std::string_view s) {
    std::string out(s);
    for (std::size_t i = 0; i < out.size();) {
        const std::size_t n = gbkCharLength(out, i);
        // In 81 61 the second byte equals 'a'; upper-casing it would make another character.
        if (n == 1)
            out[i] = asciiToUpper(out[i]);
        i += n;
    }
    return out;
}

std::string_view trimControls(std::string_view s) {
    // Where char is signed, bytes from 0x80 on would be negative and get trimmed without the cast.
    const auto isControl = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!s.empty() && isControl(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isControl(s.back()))
        s.remove_suffix(1);
    return s;
}

} // namespace yuesheng
