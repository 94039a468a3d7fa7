#include "dump/posting_rows.h"

#include "dump/posting_codec.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yuesheng::service {
namespace {

// Rows kept decoded answer as decodeInto does, the first time and each time after, whatever
// rows were kept meanwhile: ids past 32 bits, a damaged row, rows alike but for their end.
TEST(PostingRows, AnswersEachRowAsItsDecodingDoesFirstAndAgain) {
    const std::string dense = encodeIds({1, 2, 3, 5, 8, 13, 21, 34});
    std::string damaged = encodeIds({10, 20, 30, 40, 50, 60});
    damaged.resize(damaged.size() - 1);
    struct Row {
        const char* name;
        std::string bytes;
    };
    const std::vector<Row> rows = {
        {"dense", dense},
        {"the same ids from another start", encodeIds({2, 3, 5, 8, 13, 21, 34})},
        {"the last id differs", encodeIds({1, 2, 3, 5, 8, 13, 21, 35})},
        {"ids past 32 bits", encodeIds({4294967290, 4294967296, 4294967301})},
        {"gaps that just fit 16 bits", encodeIds({3, 65538, 131073, 131074})},
        {"a gap just past 16 bits", encodeIds({3, 4, 65540, 65541})},
        {"one id", encodeIds({7})},
        {"damaged", damaged},
        {"empty", encodeIds({})},
        {"no row at all", std::string()},
    };
    PostingRows kept(1 << 20);
    for (int round = 0; round < 2; ++round)
        for (const Row& r : rows) {
            SCOPED_TRACE(std::string(r.name) + (round ? ", again" : ""));
            std::vector<std::int64_t> got = {99}; // what a buffer held before
            kept.decode(r.bytes, got);
            EXPECT_EQ(got, decodeIds(r.bytes));
        }
}

// A budget too small for any row: each is decoded anew, and still right.
TEST(PostingRows, ABudgetThatKeepsNothingStillDecodes) {
    std::vector<std::int64_t> ids;
    for (std::int64_t id = 1; id < 5000; id += 3)
        ids.push_back(id);
    const std::string row = encodeIds(ids);
    PostingRows kept(64);
    for (int round = 0; round < 2; ++round) {
        std::vector<std::int64_t> got;
        kept.decode(row, got);
        EXPECT_EQ(got, ids);
    }
}

} // namespace
} // namespace yuesheng::service
