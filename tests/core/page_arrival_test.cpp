/*
 * Checks when a polled page counts as complete: at once when it is parsed, otherwise when its list
 * of links has stayed the same for 3000 ms. PageArrival remembers the last list and the time of
 * its change between calls, so readings are given in time order. The time is passed in, which lets
 * the tests run without waiting.
 */
#include "core/page_arrival.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// One reading of the page, taken `at` after the poll began.
struct Reading {
    std::chrono::milliseconds at;
    Lines lines;
    bool parsed;
    bool arrived; // expected
};

struct Row {
    const char* name;
    std::vector<Reading> readings;
};

TEST(PageArrival, Table) {
    const Lines one = {"a\thttp://h/1"}, two = {"a\thttp://h/1", "b\thttp://h/2"};
    // In the mid-page pause the list changes at 2600 ms, so 5000 ms is only 2400 ms into the new
    // wait, while 5600 ms is exactly 3000 ms, which is enough.
    const std::vector<Row> rows = {
        {"parsed at the first reading", {{0ms, two, true, true}}},
        {"unparsed and new: not yet", {{0ms, two, false, false}}},
        {"unchanged just short of the settle time",
         {{0ms, two, false, false}, {2999ms, two, false, false}}},
        {"unchanged for the settle time", {{0ms, two, false, false}, {3000ms, two, false, true}}},
        {"a pause in mid-page, then more links: the clock starts again",
         {{0ms, one, false, false},
          {2500ms, one, false, false},
          {2600ms, two, false, false},
          {5000ms, two, false, false},
          {5600ms, two, false, true}}},
        {"parsed ends the wait however recent the change",
         {{0ms, one, false, false}, {100ms, two, true, true}}},
        {"an empty list settles too (the rules on its lines decide)",
         {{0ms, {}, false, false}, {3000ms, {}, false, true}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh object for each row, since it carries the previous list from one reading to the
        // next.
        PageArrival arrival;
        const PageArrival::Clock::time_point start{};
        for (const Reading& r : row.readings) {
            SCOPED_TRACE(r.at.count());
            EXPECT_EQ(arrival.arrived(r.lines, r.parsed, start + r.at), r.arrived);
        }
    }
}

TEST(PageArrival, ResetForgetsTheLinksOfTheLastPoll) {
    PageArrival arrival;
    const PageArrival::Clock::time_point start{};
    const Lines lines = {"a\thttp://h/1"};
    EXPECT_FALSE(arrival.arrived(lines, false, start));
    arrival.reset();
    // The same links in a new poll are new: a stale clock would call them settled.
    EXPECT_FALSE(arrival.arrived(lines, false, start + 5s));
    // 8 s is 3 s after the first reading since the reset.
    EXPECT_TRUE(arrival.arrived(lines, false, start + 8s));
}

} // namespace
} // namespace yuesheng
