// The reader pool both SQLite stores lend their connections from: its cap, its reset, its
// idle rule, and what a failure to open or wake a reader leaves behind.
#include "store/reader_pool.h"

#include "support/eventually.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace yuesheng::service;
using namespace std::chrono_literals;
using yuesheng::test::eventually;

// Counts what the pool does with its readers.
struct Counts {
    // The counters are atomic because pool callers on several threads change them while the test's
    // own thread reads them. opened only grows, open goes up and down, and mostOpen keeps the
    // highest value open has reached.
    std::atomic<int> opened{0}, open{0}, mostOpen{0}, rested{0}, woken{0};
    std::atomic<bool> failOpen{false}, failWake{false};
};

// A reader without a connection behind it, which reports its opening, closing, resting and waking
// to Counts. The serial is 1 for the first reader opened under a Counts, so a test can tell a
// reader lent again from a new one.
struct CountedReader final : PooledReader {
    explicit CountedReader(Counts& c) : counts(c), serial(++c.opened) {
        const int now = ++counts.open;
        // Raises mostOpen to now without a lock. A failed exchange reloads most: with now at 2 and
        // another thread storing 3 first, most becomes 3 and the loop ends without lowering the
        // peak.
        for (int most = counts.mostOpen;
             now > most && !counts.mostOpen.compare_exchange_weak(most, now);)
            ;
    }
    ~CountedReader() override { --counts.open; }
    void rest() override { ++counts.rested; }
    // Throws before counting, so woken holds successful wakes only.
    void wake() override {
        if (counts.failWake)
            throw std::runtime_error("cannot wake");
        ++counts.woken;
    }
    // A reference, so the Counts must outlive each reader. The tests declare it ahead of the pool,
    // which is therefore destroyed first.
    Counts& counts;
    const int serial;
};

// The opener reads failOpen at each call, so a test can switch failure on in the middle. It throws
// before a reader is built, which leaves opened and open as they were.
ReaderPool<CountedReader> poolOf(Counts& counts, ReaderPoolOptions options) {
    return ReaderPool<CountedReader>(options, [&counts] {
        if (counts.failOpen)
            throw std::runtime_error("cannot open");
        return std::make_unique<CountedReader>(counts);
    });
}

TEST(ReaderPool, ManyCallersShareAtMostTheCapAndAllAreServed) {
    Counts counts;
    ReaderPool<CountedReader> pool = poolOf(counts, {.maxReaders = 3});
    std::atomic<int> served{0};
    std::vector<std::thread> callers;
    for (int t = 0; t < 12; ++t)
        callers.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                const auto lease = pool.take();
                ++served;
            }
        });
    for (std::thread& t : callers)
        t.join();
    EXPECT_EQ(served, 12 * 200);
    EXPECT_LE(counts.mostOpen, 3);
    // Stricter than the check on mostOpen, which would also pass if readers were closed and opened
    // again between callers.
    EXPECT_LE(counts.opened, 3) << "a reader given back is lent again, not opened anew";
}

TEST(ReaderPool, ResetClosesIdleReadersAtOnceAndLentOnesWhenGivenBack) {
    Counts counts;
    ReaderPool<CountedReader> pool = poolOf(counts, {.maxReaders = 4});
    { const auto idle = pool.take(); }
    // The optional lets the test give the lease back at a chosen line, not at the end of a scope.
    std::optional<ReaderPool<CountedReader>::Lease> lent(pool.take());
    ASSERT_EQ(counts.open, 1) << "the idle reader was lent again";
    { const auto second = pool.take(); }
    // Reader 1 is still lent, so the second take had to open reader 2, now idle. The reset below
    // thus meets one reader in each state.
    ASSERT_EQ(counts.open, 2);

    pool.reset();
    EXPECT_EQ(counts.open, 1) << "the idle one is closed";
    lent.reset();
    EXPECT_EQ(counts.open, 0) << "the lent one is closed when given back";
    EXPECT_GT(pool.take()->serial, 2) << "a new reader, not one of before the reset";
}

TEST(ReaderPool, IdleReadersCloseButTheNewestRestsAndIsWokenWhenLentAgain) {
    Counts counts;
    ReaderPool<CountedReader> pool = poolOf(counts, {.maxReaders = 4, .idleTime = 40ms});
    // Both leases are held at once, which forces two readers open.
    std::optional<ReaderPool<CountedReader>::Lease> older(pool.take()), newer(pool.take());
    const int newest = (*newer)->serial;
    older.reset();
    // The order of these two returns decides which reader is the newest and so survives the idle
    // time.
    newer.reset(); // given back last
    ASSERT_EQ(counts.open, 2);
    // A resting reader still counts as open: of the two, one was closed and the other kept at
    // rest.
    ASSERT_TRUE(eventually([&] { return counts.open == 1 && counts.rested == 1; }));
    EXPECT_EQ(counts.woken, 0);

    const auto again = pool.take();
    EXPECT_EQ(again->serial, newest);
    EXPECT_EQ(counts.woken, 1);
}

TEST(ReaderPool, AReaderInUseKeepsTheIdleOnesFromRestingButNotFromClosing) {
    Counts counts;
    ReaderPool<CountedReader> pool = poolOf(counts, {.maxReaders = 4, .idleTime = 40ms});
    const auto held = pool.take();
    { const auto idle = pool.take(); }
    // The held reader is the one left open, so the idle one was closed although it was the last
    // given back. With no reader in use it would have been kept and rested.
    ASSERT_TRUE(eventually([&] { return counts.open == 1; }));
    EXPECT_EQ(counts.rested, 0);
}

// With a cap of one, a place lost to the failure would leave the last take waiting for a reader
// that never comes.
TEST(ReaderPool, AFailedOpenOrWakeFreesItsPlaceForTheNextCaller) {
    struct Row {
        const char* name;
        bool failOpen, failWake;
    };
    for (const Row& row : {Row{"open", true, false}, Row{"wake", false, true}}) {
        SCOPED_TRACE(row.name);
        Counts counts;
        ReaderPool<CountedReader> pool = poolOf(counts, {.maxReaders = 1, .idleTime = 20ms});
        { const auto first = pool.take(); }
        // Each row needs its own starting point: a reader must already be resting for take to wake
        // it, and none may be idle for take to open one.
        if (row.failWake)
            ASSERT_TRUE(eventually([&] { return counts.rested == 1; }));
        else
            pool.reset(); // so that the next call opens one
        counts.failOpen = row.failOpen;
        counts.failWake = row.failWake;
        EXPECT_THROW(pool.take(), std::runtime_error);
        EXPECT_EQ(counts.open, 0);
        counts.failOpen = false;
        counts.failWake = false;
        // Serial 2 fits both rows: a failed open builds no reader, and a failed wake closes reader
        // 1, so the next one opened is the second.
        EXPECT_EQ(pool.take()->serial, 2) << "the one place is free again";
    }
}

} // namespace

TEST(ReaderPool, AReaderThatCannotBeOpenedWhileOthersAreMakesTheCallWaitForOneOfThem) {
    Counts counts;
    std::atomic<int> told{0};
    ReaderPoolOptions options{.maxReaders = 4};
    // Told of the failed open even though the waiting call itself does not throw.
    options.openFailed = [&](const std::exception&) { ++told; };
    ReaderPool<CountedReader> pool = poolOf(counts, options);
    std::optional<ReaderPool<CountedReader>::Lease> held(pool.take());
    counts.failOpen = true; // no descriptor left, say
    // Stays 0 while the caller waits, then becomes the serial of its reader, or -1 if take threw.
    std::atomic<int> servedBy{0};
    std::thread caller([&] {
        try {
            servedBy = pool.take()->serial;
        } catch (const std::runtime_error&) {
            servedBy = -1;
        }
    });
    // Also ends when the caller was served or threw too early, so that mistake shows in the next
    // check and not as a timeout.
    ASSERT_TRUE(eventually([&] { return told == 1 || servedBy != 0; }));
    EXPECT_EQ(servedBy, 0) << "it waits";
    // Must come before the join: the caller waits for this very reader.
    held.reset();
    caller.join();
    EXPECT_EQ(servedBy, 1) << "served by the reader that was open";
    EXPECT_EQ(counts.opened, 1);
}
