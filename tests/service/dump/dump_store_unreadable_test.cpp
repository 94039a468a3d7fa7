// The dump's store with no file descriptor left: searches and reads share the readers
// that are open, and with none open they are unavailable, never empty.
#include "dump/dump_store.h"

#include "support/descriptors_used_up.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <thread>

namespace yuesheng::service {
namespace {

// Matches of the query and lyrics of the first, or -1 when the store cannot be read.
int answered(DumpStore& store) {
    try {
        const std::vector<FoundSong> found = store.search(Query("love"), 50);
        return static_cast<int>(found.size()) + (store.record(found.at(0).record.id) ? 1 : 0);
    } catch (const StoreUnavailable&) {
        return -1;
    }
}

TEST(DumpStoreUnreadable, WithNoDescriptorLeftCallsShareTheOpenReadersOrAreUnavailable) {
    const test::TempFolder root;
    test::makeStandInDump(root.path() / "dump.sqlite", 2000);
    DumpStore store({root.path() / "dump.sqlite", root.path() / "index.sqlite"},
                    [](const std::string&) {});
    ASSERT_TRUE(store.waitUntilIndexed(std::chrono::seconds(60)));
    {
        // No reader is open yet: none can be had.
        const test::DescriptorsUsedUp none;
        EXPECT_EQ(answered(store), -1);
    }
    const int all = answered(store); // a reader, open from now on
    ASSERT_GT(all, 1);
    const test::DescriptorsUsedUp none;
    std::vector<int> answers(40);
    std::vector<std::thread> calls;
    for (int& answer : answers)
        calls.emplace_back([&] { answer = answered(store); });
    for (std::thread& t : calls)
        t.join();
    EXPECT_EQ(answers, std::vector<int>(40, all));
}

} // namespace
} // namespace yuesheng::service
