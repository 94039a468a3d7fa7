// The compact store's columns of numbers: each comes back as it went in, in the shortest of
// the codes for it, and cut anywhere it is refused, never read past its end.

#include "dump/bit_columns.h"

#include <gtest/gtest.h>

#include <bit>
#include <limits>
#include <random>

namespace yuesheng::service {
namespace {

constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();

// The bits of the column in the fixed code, as the shortest may be no longer.
std::uint64_t fixedBits(const std::vector<std::uint64_t>& values) {
    const auto [low, high] = std::minmax_element(values.begin(), values.end());
    return 2 + 7 + std::bit_width(*low) + 7 + values.size() * std::bit_width(*high - *low);
}

TEST(BitColumns, EachColumnComesBackInTheShortestCodeAndCutIsRefused) {
    struct Row {
        std::string name;
        std::vector<std::uint64_t> values;
        int form; // the code it should take: 0 fixed, 1 Rice, 2 table, 3 gamma; -1 any
    };
    std::vector<Row> rows = {
        {"one value", {5}, -1},
        {"all alike", std::vector<std::uint64_t>(32, 7), -1},
        {"few values, as flags", {7, 7, 3, 7, 7, 7, 0, 7, 3, 7, 7, 10, 7, 7, 3, 7, 7, 7, 7, 3}, 2},
        {"small with a far one", {0, 1, 0, 2, 0, 0, 1, 5000, 0, 3, 1, 0, 0, 2, 0, 1, 0, 0}, 3},
        {"spread alike, a few larger",
         {9, 12, 3, 14, 8, 1, 11, 6, 13, 2, 10, 7, 15, 4, 5, 0, 12, 9, 3, 40, 2, 8, 11, 6},
         1},
        {"wide, mostly small", {0, std::uint64_t{1} << 63, 12345, 99}, 3},
        {"the largest values", {top, 0, 1, top - 1, top}, -1},
        {"near the top", {top, top - 1, top - 3, top}, -1},
        {"a width of 64 bits less the least", {1, top}, -1},
    };
    std::mt19937_64 rng(5);
    Row ids{"ids past 2^32, spread evenly", {}, 0};
    for (int i = 0; i < 1000; ++i)
        ids.values.push_back((std::uint64_t{1} << 40) + rng() % (std::uint64_t{1} << 34));
    rows.push_back(ids);
    Row tail{"a long tail", {}, 3};
    for (int i = 0; i < 300; ++i)
        tail.values.push_back(rng() % 4 == 0 ? rng() % 100000 : rng() % 3);
    rows.push_back(tail);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        std::string bits;
        BitWriter out(bits);
        out.column(row.values);
        out.number(42); // what follows is read where the column ends
        out.end();
        EXPECT_LE(bits.size() * 8, fixedBits(row.values) + 13 + 7) << "no longer than fixed";
        if (row.form >= 0) {
            EXPECT_EQ(static_cast<unsigned char>(bits[0]) & 3, row.form);
        }
        {
            BitReader in(bits);
            std::vector<std::uint64_t> back(row.values.size());
            in.column(back.size(), back.data());
            EXPECT_EQ(back, row.values);
            EXPECT_EQ(in.number(), 42u);
        }
        for (std::size_t cut = 0; cut < bits.size(); ++cut) {
            BitReader in(std::string_view(bits).substr(0, cut));
            std::vector<std::uint64_t> back(row.values.size());
            EXPECT_THROW(
                {
                    in.column(back.size(), back.data());
                    in.number();
                },
                std::runtime_error)
                << "cut at " << cut;
        }
    }
}

} // namespace
} // namespace yuesheng::service
