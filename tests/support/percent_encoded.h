#pragma once
// Every byte of s as %XX: a query value any server must decode.

#include <cstdio>
#include <string>

namespace yuesheng::test {

inline std::string percentEncoded(const std::string& s) {
    std::string out;
    char hex[4];
    for (const unsigned char c : s) {
        std::snprintf(hex, sizeof hex, "%%%02X", c);
        out += hex;
    }
    return out;
}

} // namespace yuesheng::test
