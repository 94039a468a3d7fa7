/*
 * Sends one GET for the same target to both services and compares the answers, the first service
 * being the reference. The trace adds the target to failure messages, which helps when a caller
 * loops over many.
 */
#pragma once
// Two services asked the same: the same status, type and bytes.

#include "support/http_fixture.h"
#include "support/lyric_test_service.h"
#include "support/percent_encoded.h"

#include <gtest/gtest.h>

#include <string>

namespace yuesheng::test {

inline void expectSameAnswer(LocalLyricService& want, LocalLyricService& got,
                             const std::string& target) {
    SCOPED_TRACE(target);
    httplib::Client a("127.0.0.1", want.port());
    httplib::Client b("127.0.0.1", got.port());
    const auto wanted = a.Get(target);
    const auto answered = b.Get(target);
    // Stops before a missing result is dereferenced; it leaves only this function, so the calling
    // test runs on.
    ASSERT_TRUE(wanted && answered);
    EXPECT_EQ(answered->status, wanted->status);
    EXPECT_EQ(answered->get_header_value("Content-Type"), wanted->get_header_value("Content-Type"));
    EXPECT_EQ(answered->body, wanted->body);
}

} // namespace yuesheng::test
