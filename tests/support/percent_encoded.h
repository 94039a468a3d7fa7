#pragma once
// Query values encoded for the tests: every byte as %XX (a value any server must decode),
// or as browsers' forms and client libraries write them.

#include <cctype>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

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

/// name=value pairs joined by '&', each encoded as an HTML form and URLSearchParams write
/// them (application/x-www-form-urlencoded): a blank as '+', letters, digits and *-._ as
/// they are, every other byte as %XX. Python's urlencode writes the same but for '*' and
/// '~'.
inline std::string formEncoded(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    char hex[4];
    const auto append = [&](const std::string& s) {
        for (const unsigned char c : s) {
            if (c == ' ') {
                out += '+';
            } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                       c == '*' || c == '-' || c == '.' || c == '_') {
                out += static_cast<char>(c);
            } else {
                std::snprintf(hex, sizeof hex, "%%%02X", c);
                out += hex;
            }
        }
    };
    for (const auto& [name, value] : fields) {
        if (!out.empty())
            out += '&';
        append(name);
        out += '=';
        append(value);
    }
    return out;
}

} // namespace yuesheng::test
