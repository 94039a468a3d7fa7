// The folder's index as a file that outlives the service: a restart answers from it, a
// folder that cannot be read leaves it as it was, and a file that is not a good index is
// set aside and rebuilt.
#include "folder/lyric_index.h"

#include "lyric_index_fixture.h"
#include "store/sqlite_db.h"
#include "support/descriptors_used_up.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace yuesheng::service {
namespace {

namespace fs = std::filesystem;

std::string bytesOf(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

bool mentions(const std::vector<std::string>& lines, const std::string& text) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

TEST_F(LyricIndexTest, ARestartAnswersFromTheStoredIndexAndNeverWritesTheFolder) {
    folder.write("a.lrc", lrc("Morning Road", "Valley"));
    folder.write("b.lrc", lrc("春天来了", "山歌社"));
    folder.write("bad.lrc", "no lyrics\n");
    const auto before = fs::last_write_time(folder.path() / "a.lrc");
    const int id = open().search(Query("morning"))[0].song.id;
    close();

    // The folder is gone for a while: the stored songs are all the index has, and it keeps
    // them; the bad file is not reported again.
    const fs::path away = folder.path().string() + "-away";
    fs::rename(folder.path(), away);
    const std::size_t linesBefore = logged().size();
    LyricIndex& index = openNow();
    EXPECT_EQ(found("morning"), Names{"Morning Road / Valley"});
    EXPECT_EQ(found("春"), Names{"春天来了 / 山歌社"});
    EXPECT_TRUE(eventually([&] { return mentions(logged(), "cannot read the folder"); }));
    EXPECT_EQ(index.size(), 2u);

    fs::rename(away, folder.path());
    folder.write("c.lrc", lrc("Evening", "Valley"));
    EXPECT_TRUE(eventually([&] { return index.size() == 3; }));
    EXPECT_EQ(index.search(Query("morning"))[0].song.id, id) << "the id stays with the name";
    EXPECT_EQ(logged().size(), linesBefore + 1) << "only the folder's failure";

    EXPECT_EQ(fs::last_write_time(folder.path() / "a.lrc"), before);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder.path()))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.lrc", "b.lrc", "bad.lrc", "c.lrc"}));
}

// A rewrite that keeps the size and puts the old mtime back still moves the ctime.
TEST_F(LyricIndexTest, AFileRewrittenInPlaceWhileTheServiceWasDownIsReadAgain) {
    const fs::path a = folder.write("a.lrc", lrc("Old Title", "A"));
    folder.write("b.lrc", lrc("Other", "B"));
    open();
    close();
    const auto mtime = fs::last_write_time(a);
    folder.write("a.lrc", lrc("New Title", "A"));
    fs::last_write_time(a, mtime);
    fs::remove(folder.path() / "b.lrc");

    LyricIndex& index = open();
    EXPECT_EQ(found("title"), Names{"New Title / A"});
    EXPECT_EQ(index.size(), 1u);
}

TEST_F(LyricIndexTest, AnIndexFileThatIsNotAGoodIndexIsSetAsideAndRebuilt) {
    folder.write("a.lrc", lrc("Morning Road", "Valley"));
    test::TempFolder otherFolder;
    const auto sqliteFile = [&](const std::string& sql) {
        fs::remove(indexFile());
        sqlite::Database db(indexFile(), sqlite::OpenMode::ReadWriteCreate);
        db.exec(sql);
    };
    struct Row {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Row> rows = {
        {"text", [&] { cache.write("index.sqlite", std::string(10000, 'x')); }},
        {"another program's database",
         [&] { sqliteFile("CREATE TABLE entries(a); INSERT INTO entries VALUES(1)"); }},
        {"an index of another version",
         [&] {
             open();
             close();
             sqlite::Database(indexFile(), sqlite::OpenMode::ReadWrite)
                 .exec("PRAGMA user_version = 99");
         }},
        {"an index without its gram table",
         [&] {
             open();
             close();
             sqlite::Database(indexFile(), sqlite::OpenMode::ReadWrite).exec("DROP TABLE grams");
         }},
        {"the index of another folder",
         [&] {
             LyricIndex other(
                 otherFolder.path(), [](const std::string&) {}, indexFile());
         }},
        {"an index cut short",
         [&] {
             open();
             close();
             fs::resize_file(indexFile(), 4096 + 100);
         }},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        close();
        for (const char* suffix : {"", ".broken", "-wal", "-shm"})
            fs::remove(indexFile().string() + suffix);
        r.make();
        const std::string bad = bytesOf(indexFile());
        const std::size_t before = logged().size();
        open();
        EXPECT_EQ(found("morning"), Names{"Morning Road / Valley"});
        EXPECT_EQ(bytesOf(indexFile().string() + ".broken"), bad);
        const std::vector<std::string> all = logged();
        EXPECT_TRUE(
            mentions({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()}, "set aside"));
        close();
        // The new one is good: the next start uses it as it is.
        const std::size_t lines = logged().size();
        open();
        EXPECT_EQ(logged().size(), lines);
        EXPECT_EQ(found("morning"), Names{"Morning Road / Valley"});
    }
}

TEST_F(LyricIndexTest, AnIndexOfAnOlderVersionIsRemovedAndRebuiltOnce) {
    folder.write("a.lrc", lrc("後來", "劉若英"));
    open();
    close();
    // What the index of the version before says of itself, with its folded text as that
    // version's folding left it.
    sqlite::Database(indexFile(), sqlite::OpenMode::ReadWrite)
        .exec("UPDATE entries SET ftitle = title, fsinger = singer; PRAGMA user_version = 3");
    const std::size_t before = logged().size();
    open();
    EXPECT_EQ(found("后来"), Names{"後來 / 劉若英"});
    const std::vector<std::string> all = logged();
    EXPECT_TRUE(mentions({all.begin() + static_cast<std::ptrdiff_t>(before), all.end()},
                         "is of an older version: index version 3, not 4"));
    EXPECT_FALSE(fs::exists(indexFile().string() + ".broken")) << "nothing kept aside";
    close();
    const std::size_t lines = logged().size();
    open();
    EXPECT_EQ(logged().size(), lines) << "used as it is";
    EXPECT_EQ(found("劉若英"), Names{"後來 / 劉若英"});
}

TEST_F(LyricIndexTest, WithoutDescriptorsTheIndexKeepsItsSongsAndTriesAgainLater) {
    for (int i = 0; i < 20; ++i)
        folder.write(std::to_string(i) + ".lrc", lrc("Song " + std::to_string(i), "S"));
    test::TempFolder elsewhere;
    const fs::path added = elsewhere.write("new.lrc", lrc("New One", "N"));
    open();
    ASSERT_EQ(found("song").size(), 20u); // a reading connection, open from now on
    {
        const test::DescriptorsUsedUp none;
        fs::rename(added, folder.path() / "new.lrc"); // no descriptor needed
        fs::remove(folder.path() / "0.lrc");
        EXPECT_TRUE(eventually([&] { return mentions(logged(), "new.lrc: cannot open"); }));
        // The retry finds no descriptor for the folder either, and changes nothing.
        EXPECT_TRUE(eventually([&] { return mentions(logged(), "cannot read the folder"); }));
        EXPECT_EQ(found("song").size(), 19u);
        EXPECT_TRUE(found("new").empty());
    }
    EXPECT_TRUE(eventually([&] { return found("new") == Names{"New One / N"}; }));
    EXPECT_EQ(found("song").size(), 19u);
}

// A fifo never opened for reading blocks a plain open() until a writer comes.
TEST_F(LyricIndexTest, AFifoInPlaceOfAnIndexedFileHangsNeitherTheIndexNorTheLrcLink) {
    folder.write("a.lrc", lrc("Morning Road", "Valley"));
    LyricIndex& index = open();
    const int id = index.search(Query("morning"))[0].song.id;
    const fs::path a = folder.path() / "a.lrc";
    fs::remove(a);
    ASSERT_EQ(::mkfifo(a.c_str(), 0644), 0);

    auto served = std::async(std::launch::async, [&] { return index.lrc(id); });
    auto read = std::async(std::launch::async,
                           [&] { return readRegularFile(a, LyricIndex::maxFileBytes); });
    const bool servedInTime =
        served.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    const bool readInTime = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    if (!servedInTime || !readInTime) { // let the blocked open go, so the test can end
        const int writer = ::open(a.c_str(), O_WRONLY | O_NONBLOCK);
        ::close(writer);
    }
    ASSERT_TRUE(servedInTime);
    ASSERT_TRUE(readInTime);
    EXPECT_FALSE(served.get());
    const FileRead r = read.get();
    EXPECT_FALSE(r.bytes);
    EXPECT_EQ(r.why, "not a regular file");

    folder.write("b.lrc", lrc("Evening", "Valley"));
    EXPECT_TRUE(eventually([&] { return found("valley") == Names{"Evening / Valley"}; }));
}

} // namespace
} // namespace yuesheng::service
