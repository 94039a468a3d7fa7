// yuesheng-service as a process whose cache cannot take its indexes (read-only, or full):
// it serves the folder and the dump all the same, from indexes kept for the run in the
// temporary directory, stops cleanly, and leaves none of them behind.

#include "store/sqlite_db.h"
#include "support/eventually.h"
#include "support/http_raw_client.h"
#include "support/service_process.h"
#include "support/small_disk.h"
#include "support/stand_in_dump.h"
#include "support/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace yuesheng::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also called while the service is still running, to explain a failure; it then holds what has
// been written so far. A file that cannot be opened gives an empty string.
std::string fileText(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Every file under dir, as paths relative to it.
std::vector<std::string> filesUnder(const fs::path& dir) {
    std::vector<std::string> files;
    // Directories are left out, so an empty folder that stays behind does not count as a leftover.
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (!e.is_directory())
            files.push_back(fs::relative(e.path(), dir).string());
    return files;
}

// The answer to a GET holds part, within about twenty seconds.
bool eventuallyHolds(int port, const std::string& target, const std::string& part) {
    // A failed exchange, another status or a page without the text all mean "not yet" and lead to
    // another try, since the service may answer before an index is filled.
    return eventually(
        [&] {
            const auto a = rawExchange(port, getRequest(target));
            return a && a->status == 200 && a->body.find(part) != std::string::npos;
        },
        20s);
}

// The parameter is the way in which the cache refuses to be written.
class UnwritableCache : public ::testing::TestWithParam<DiskFault> {};

TEST_P(UnwritableCache, FolderAndDumpAreServedFromTemporaryIndexesThatGoWithTheProcess) {
    TempFolder root;
    const fs::path folder = root.path() / "lib", cache = root.path() / "cache",
                   tmp = root.path() / "tmp", dump = root.path() / "dump.sqlite";
    for (const fs::path& d : {folder, cache, tmp})
        fs::create_directories(d);
    root.write("lib/a.lrc", "[ti:Morning Road]\n[ar:Valley]\n[00:01.00]la\n");
    makeStandInDump(dump, 300);
    // Adds one track and its lyrics, which point at each other through the id 900001 that the
    // search below looks for. The Database is a temporary and is gone at the end of the statement,
    // so the dump is closed before the service opens it.
    service::sqlite::Database(dump, service::sqlite::OpenMode::ReadWrite)
        .exec("INSERT INTO tracks (id, name, artist_name, album_name, duration, last_lyrics_id) "
              "VALUES (900001, 'Harbour Lights', 'Tide', '', 200, 900001);"
              "INSERT INTO lyrics (id, plain_lyrics, synced_lyrics, track_id, "
              "has_synced_lyrics, instrumental) VALUES (900001, 'x', '[00:01.00]x', 900001, 1, 0)");

    // Declared after root and therefore undone before it, while the cache folder still exists. It
    // also outlives the service's block, so the fault lasts for the whole run.
    DiskFaultGuard fault(GetParam(), cache.string(), 64 * 1024);
    // Where the fault cannot be set up the test is skipped, as a cache that takes writes would
    // prove nothing here.
    if (!fault.failure().empty())
        GTEST_SKIP() << fault.failure();
    fault.fill();

    // Lies in neither tmp nor cache, so it does not show up in the listings of those two.
    const fs::path log = root.path() / "stderr.txt";
    {
        // The two variables send the program's cache to the faulty folder and its temporary files
        // to an empty one, where the test can list exactly what this run leaves.
        ServiceProcess service(
            YUESHENG_SERVICE_PROGRAM,
            {"--folder", folder.string(), "--database", dump.string(), "--no-upstream"},
            log.string(), {"XDG_CACHE_HOME=" + cache.string(), "TMPDIR=" + tmp.string()});
        ASSERT_TRUE(answering(service)) << fileText(log);
        EXPECT_TRUE(eventuallyHolds(service.port(), "/lyric.so?query=morning", "Morning Road"))
            << fileText(log);
        EXPECT_TRUE(eventuallyHolds(service.port(), "/api/search?q=harbour", "\"id\":900001"))
            << fileText(log);
        // Must be checked before the stop: without it the empty listing afterwards would also pass
        // if no index had ever been put in tmp.
        EXPECT_FALSE(filesUnder(tmp).empty()); // the indexes of this run
        EXPECT_EQ(service.terminate(20s), 0) << fileText(log);
    }
    EXPECT_EQ(filesUnder(tmp), std::vector<std::string>{}) << fileText(log);
    std::vector<std::string> inCache = filesUnder(cache);
    // The test's own filler is not a leftover of the service and is taken out before the
    // comparison.
    std::erase(inCache, "filler-from-test");
    EXPECT_EQ(inCache, std::vector<std::string>{});
    const std::string lines = fileText(log);
    // The two messages differ only in their last word, so both are looked for in full; finding one
    // does not stand in for the other.
    EXPECT_NE(lines.find("cannot keep the index in"), std::string::npos) << lines;
    EXPECT_NE(lines.find("cannot keep the index of"), std::string::npos) << lines;
}

// The last argument names each case after its fault instead of a number. GoogleTest needs these
// names to be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Faults, UnwritableCache,
                         ::testing::Values(DiskFault::ReadOnly, DiskFault::SmallDisk),
                         [](const auto& info) { return nameOf(info.param); });

} // namespace
} // namespace yuesheng::test
