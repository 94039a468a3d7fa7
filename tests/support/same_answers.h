#pragma once
// Two services asked the same: the same status, type and bytes; and the query strings a
// browser's form sends.

#include "support/http_fixture.h"
#include "support/lyric_test_service.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <string>

namespace yuesheng::test {

// '+' for a space, as a browser's form sends it.
inline std::string formEncoded(const std::string& s) {
    std::string out;
    char hex[4];
    for (const unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

inline void expectSameAnswer(LocalLyricService& want, LocalLyricService& got,
                             const std::string& target) {
    SCOPED_TRACE(target);
    httplib::Client a("127.0.0.1", want.port());
    httplib::Client b("127.0.0.1", got.port());
    const auto wanted = a.Get(target);
    const auto answered = b.Get(target);
    ASSERT_TRUE(wanted && answered);
    EXPECT_EQ(answered->status, wanted->status);
    EXPECT_EQ(answered->get_header_value("Content-Type"), wanted->get_header_value("Content-Type"));
    EXPECT_EQ(answered->body, wanted->body);
}

} // namespace yuesheng::test
