#pragma once
// Query values as clients encode them.

#include <cctype>
#include <cstdio>
#include <string>

namespace yuesheng::test {

/// Every byte of s as %XX (unreserved ones kept where keepUnreserved): a query value any
/// server must decode.
inline std::string percentEncoded(const std::string& s, bool keepUnreserved = false,
                                  bool plusForSpace = false) {
    std::string out;
    char hex[4];
    for (const unsigned char c : s) {
        if (keepUnreserved && (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~')) {
            out += static_cast<char>(c);
        } else if (plusForSpace && c == ' ') {
            out += '+';
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

/// As a browser's form sends it: '+' for a space.
inline std::string formEncoded(const std::string& s) {
    return percentEncoded(s, true, true);
}

} // namespace yuesheng::test
