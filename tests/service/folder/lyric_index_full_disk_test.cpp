// The folder's index on a disk that fills while the first build runs: on a small disk it
// goes on in a temporary file, so that every song is searchable while the disk stays full;
// under a file-size limit (which the temporary file meets as well) it waits, and goes on
// once the limit is lifted.
#include "folder/lyric_index.h"

#include "lyric_index_fixture.h"
#include "support/small_disk.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LyricIndexFullDisk : public LyricIndexTest,
                           public ::testing::WithParamInterface<test::DiskFault> {};

TEST_P(LyricIndexFullDisk, EverySongIsSearchableOnceTheIndexHasRoom) {
    constexpr int songs = 2000;
    for (int i = 0; i < songs; ++i)
        folder.write("s" + std::to_string(i) + ".lrc", lrc("Tune " + std::to_string(i), "S"));
    // Room for the empty index, and for about a quarter of the songs.
    constexpr std::size_t room = 192 * 1024;
    test::DiskFaultGuard fault(GetParam(), cache.path().string(), room);
    if (!fault.failure().empty())
        GTEST_SKIP() << fault.failure();
    LyricIndex& index = openNow();
    const auto all = [&] { return index.size() == songs; };
    if (GetParam() == test::DiskFault::SmallDisk) {
        EXPECT_TRUE(eventually(all, 60s)) << index.size() << " songs";
        EXPECT_NE(index.indexFile().parent_path(), cache.path()) << "a temporary one";
        return;
    }
    EXPECT_TRUE(eventually([&] { return !logged().empty(); }, 60s)); // the write it refused
    EXPECT_LT(index.size(), static_cast<std::size_t>(songs));
    ASSERT_TRUE(fault.clear());
    EXPECT_TRUE(eventually(all, 60s)) << index.size() << " songs";
}

INSTANTIATE_TEST_SUITE_P(Faults, LyricIndexFullDisk,
                         ::testing::Values(test::DiskFault::SmallDisk,
                                           test::DiskFault::FileSizeLimit),
                         [](const auto& info) { return test::nameOf(info.param); });

} // namespace
} // namespace yuesheng::service
