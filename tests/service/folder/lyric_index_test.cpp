#include "folder/lyric_index.h"

#include "core/text_codec.h"
#include "lyric_index_fixture.h"

#include <gtest/gtest.h>

#include <mutex>

namespace yuesheng::service {
namespace {

TEST_F(LyricIndexTest, ReadsBothEncodingsAndFileNames) {
    folder.write("a.lrc", lrc("春天来了", "山歌社"));
    folder.write("b.lrc", utf8ToGbk(lrc("月亮走", "无名氏")));
    folder.write(utf8ToGbk("渔歌队-海边谣.lrc"), utf8ToGbk("[00:01.00]潮水来\n"));
    folder.write("外婆-摇篮曲.LRC", "\xEF\xBB\xBF[ti:摇篮曲]\r\n[00:00.00]摇啊摇\r\n");
    folder.write("notes.txt", "[00:01.00]not a lyrics file\n");
    folder.write(".hidden.lrc", lrc("Hidden", "x"));
    LyricIndex& index = open();

    EXPECT_EQ(index.size(), 4u);
    EXPECT_EQ(found("春天"), Names{"春天来了 / 山歌社"});
    EXPECT_EQ(found("无名氏"), Names{"月亮走 / 无名氏"});
    EXPECT_EQ(found("海边谣 渔歌队"), Names{"海边谣 / 渔歌队"});
    EXPECT_EQ(found("外婆"), Names{"摇篮曲 / 外婆"});
    EXPECT_TRUE(logged().empty());
}

TEST_F(LyricIndexTest, EveryWordMustMatchBestMatchesFirst) {
    folder.write("1.lrc", lrc("Folk Moon Song", ""));
    folder.write("2.lrc", lrc("Blue Moon", "Folk Trio"));
    folder.write("3.lrc", lrc("moon folk", "X"));
    folder.write("4.lrc", lrc("Moon", "Folk"));
    folder.write("5.lrc", lrc("Moon", "Rock"));
    open();

    expectEachFound({
        {"MOON  folk",
         {"Moon / Folk", "moon folk / X", "Blue Moon / Folk Trio", "Folk Moon Song / "}},
        {"moon", // exact titles, then the rest by title
         {"Moon / Folk", "Moon / Rock", "Blue Moon / Folk Trio", "Folk Moon Song / ",
          "moon folk / X"}},
        {"moon jazz", {}},
        {"   ", {}},
        {"rock\xE3\x80\x80moon", {"Moon / Rock"}}, // an ideographic blank between the words
    });
}

TEST_F(LyricIndexTest, ShortWordsLongWordsAndRepeatsMatchAsSubstrings) {
    folder.write("1.lrc", lrc("春天来了", "山歌社"));
    folder.write("2.lrc", lrc("天空", "歌手"));
    folder.write("3.lrc", lrc("Ab Cd", "Ef"));
    folder.write("4.lrc", lrc("abcxbcd", "Q")); // every trigram of "abcd", but not "abcd"
    folder.write("5.lrc", lrc("xabcdx", "Q"));
    open();

    expectEachFound({
        {"天", {"天空 / 歌手", "春天来了 / 山歌社"}},
        {"歌", {"天空 / 歌手", "春天来了 / 山歌社"}},
        {"天来", {"春天来了 / 山歌社"}},
        {"了山", {}}, // the end of the title and the start of the singer are no word
        {"天 社", {"春天来了 / 山歌社"}},
        {"a", {"Ab Cd / Ef", "abcxbcd / Q", "xabcdx / Q"}},
        {"B", {"Ab Cd / Ef", "abcxbcd / Q", "xabcdx / Q"}},
        {"ef", {"Ab Cd / Ef"}},
        {"b c", {"Ab Cd / Ef", "abcxbcd / Q", "xabcdx / Q"}},
        {"bc", {"abcxbcd / Q", "xabcdx / Q"}},
        {"abcd", {"xabcdx / Q"}},
        {"abcdx", {"xabcdx / Q"}},
        {"ABCD abcd Abcd", {"xabcdx / Q"}},
        {"zz", {}},
        {"春天来了 山歌社 春天来了", {"春天来了 / 山歌社"}},
    });
}

TEST_F(LyricIndexTest, AQueryOfOneWordManyTimesIsOneWordAndAHugeQueryIsNone) {
    folder.write("1.lrc", lrc("Moon", "Folk"));
    folder.write("2.lrc", lrc("Blue Moon", "Trio"));
    open();
    std::string many;
    for (int i = 0; i < 204; ++i) // 1,020 bytes: within the limit
        many += "moon ";
    EXPECT_EQ(Query(many).words(), std::vector<std::string>{"moon"});
    EXPECT_EQ(found(many), (Names{"Blue Moon / Trio", "Moon / Folk"}));
    EXPECT_EQ(found(many + "moon "), Names{});
    EXPECT_TRUE(Query(many + "moon ").empty());
    EXPECT_EQ(Query("Moon FOLK moon").normalised(), "moon folk moon");
}

// More songs hold the word than a page lists: only the best hundred are read in full, and
// they must be those a full sort would list first. The titles all start alike, and the
// files are named in another order than the titles.
TEST_F(LyricIndexTest, AWordThatHundredsOfSongsHoldListsTheBestHundredInOrder) {
    const auto title = [](int n) { return "title " + std::to_string(n); };
    for (int i = 0; i < 300; ++i)
        folder.write(std::to_string(i) + ".lrc", lrc(title(1000 + i * 7 % 300), "Crew"));
    folder.write("00.lrc", lrc(title(1000), "CREW"));      // same folded title and singer: by name
    folder.write("zzz.lrc", lrc(title(1001), "Abc crew")); // same title: by singer
    folder.write("zzzz.lrc", lrc("Crew", "Someone"));      // the exact title, named last
    folder.write("a.lrc", lrc("Zebra", "crew"));           // listed after all the others
    open();

    Names expected{"Crew / Someone", title(1000) + " / Crew", title(1000) + " / CREW",
                   title(1001) + " / Abc crew", title(1001) + " / Crew"};
    for (int t = 1002; expected.size() < LyricIndex::maxMatches; ++t)
        expected.push_back(title(t) + " / Crew");
    EXPECT_EQ(found("crew"), expected);
    EXPECT_EQ(found("zebra crew"), Names{"Zebra / crew"});
}

// Thousands of songs hold the word: the page must be the same as if they had all been
// ranked.
TEST_F(LyricIndexTest, AWordThatThousandsOfSongsHoldListsTheBestHundredInOrder) {
    std::vector<std::string> partial;
    for (int i = 0; i < 2500; ++i) {
        const std::string title = "x" + std::to_string(100000 + (i * 7919) % 2500);
        folder.write(std::to_string(i) + ".lrc", lrc(title, "Band"));
        partial.push_back(title + " / Band");
    }
    folder.write("exact.lrc", lrc("X", "Solo"));
    folder.write("exact2.lrc", lrc("x", "Band"));
    folder.write("both.lrc", lrc("x", "y"));
    LyricIndex& index = open();

    std::sort(partial.begin(), partial.end());
    // Exact titles first, by singer; then the rest by title.
    Names x{"x / Band", "X / Solo", "x / y"};
    x.insert(x.end(), partial.begin(), partial.begin() + 97);
    EXPECT_EQ(found("x"), x);
    const std::vector<SongMatch> ranked = index.search(Query("x"));
    ASSERT_EQ(ranked.size(), LyricIndex::maxMatches);
    EXPECT_EQ(ranked[2].rank, MatchRank::ExactTitle);
    EXPECT_EQ(ranked[3].rank, MatchRank::Partial);
    // The short title comes before all others that hold the word.
    Names band{"x / Band"};
    band.insert(band.end(), partial.begin(), partial.begin() + 99);
    EXPECT_EQ(found("band"), band);
    EXPECT_EQ(found("x band"), band);
    EXPECT_EQ(index.search(Query("x band"))[0].rank, MatchRank::ExactTitleAndSinger);
    // Few songs hold both words: ranked one by one, "x y" as title and singer first.
    EXPECT_EQ(found("x y"), Names{"x / y"});
    EXPECT_EQ(found("y x"), Names{"x / y"});
    EXPECT_EQ(index.search(Query("x y"))[0].rank, MatchRank::ExactTitleAndSinger);
}

TEST_F(LyricIndexTest, NoticesAddedChangedAndRemovedFilesWithoutARestart) {
    folder.write("old.lrc", lrc("Old Song", "A"));
    LyricIndex& index = open();
    ASSERT_EQ(found("song").size(), 1u);
    const int oldId = index.search(Query("old"))[0].song.id;

    folder.write("new.lrc", lrc("New Song", "B"));
    EXPECT_TRUE(eventually([&] { return found("new song") == Names{"New Song / B"}; }));

    // Rewritten in place: the folder itself does not change.
    folder.write("old.lrc", lrc("Old Song Retitled", "A"));
    EXPECT_TRUE(eventually([&] { return found("retitled") == Names{"Old Song Retitled / A"}; }));
    EXPECT_EQ(index.search(Query("retitled"))[0].song.id, oldId);
    // A title that starts otherwise moves the song elsewhere in the listing.
    folder.write("old.lrc", lrc("Another Tune", "A"));
    EXPECT_TRUE(eventually([&] {
        return found("n") == Names{"Another Tune / A", "New Song / B"};
    }));
    EXPECT_EQ(found("old"), Names{});
    EXPECT_EQ(index.search(Query("tune"))[0].song.id, oldId);

    std::filesystem::remove(folder.path() / "old.lrc");
    EXPECT_TRUE(eventually([&] { return found("song") == Names{"New Song / B"}; }));
    EXPECT_FALSE(index.lrc(oldId));
}

// An empty folder is searched without a read of its index: the first song indexed is found
// at once all the same, and so is the folder's emptying.
TEST_F(LyricIndexTest, AnEmptyFolderSearchedOftenFindsTheFirstSongAtOnce) {
    LyricIndex& index = open();
    EXPECT_EQ(found("song"), Names{});
    folder.write("new.lrc", lrc("New Song", "B"));
    EXPECT_TRUE(eventually([&] {
        found("song");
        return index.size() == 1;
    }));
    EXPECT_EQ(found("new song"), Names{"New Song / B"});

    std::filesystem::remove(folder.path() / "new.lrc");
    EXPECT_TRUE(eventually([&] { return index.size() == 0; }));
    EXPECT_EQ(found("song"), Names{});
    folder.write("again.lrc", lrc("Again Song", "C"));
    EXPECT_TRUE(eventually([&] {
        found("song");
        return index.size() == 1;
    }));
    EXPECT_EQ(found("song"), Names{"Again Song / C"});
}

TEST_F(LyricIndexTest, SkipsHugeAndMalformedFilesWithOneLineEach) {
    folder.write("good.lrc", lrc("Good", "G"));
    folder.write("huge.lrc", "[00:01.00]" + std::string(LyricIndex::maxFileBytes, 'x'));
    folder.write("binary.lrc", std::string("\x01\x00\x02\x03", 4));
    folder.write("words.lrc", "no lyrics here\n");
    LyricIndex& index = open();
    EXPECT_EQ(index.size(), 1u);
    const std::vector<std::string> lines = logged();
    ASSERT_EQ(lines.size(), 3u);
    const auto mentions = [&](const char* file, const char* why) {
        for (const std::string& l : lines)
            if (l.find(file) != std::string::npos && l.find(why) != std::string::npos)
                return true;
        return false;
    };
    EXPECT_TRUE(mentions("huge.lrc", "larger than 1 MiB"));
    EXPECT_TRUE(mentions("binary.lrc", "binary content"));
    EXPECT_TRUE(mentions("words.lrc", "no time-tagged line"));

    folder.write("more.lrc", lrc("More", "M"));
    EXPECT_TRUE(eventually([&] { return index.size() == 2; }));
    EXPECT_EQ(logged().size(), 3u) << "a skipped file is reported once";
}

TEST_F(LyricIndexTest, ServesTheStoredBytesOfFilesInsideTheFolderOnly) {
    const std::string gbk = utf8ToGbk(lrc("月亮走", "无名氏"));
    folder.write("moon.lrc", gbk);
    test::TempFolder outside;
    const auto secret = outside.write("secret.lrc", lrc("Secret", "S"));
    std::filesystem::create_symlink(secret, folder.path() / "link-out.lrc");
    std::filesystem::create_symlink(folder.path() / "moon.lrc", folder.path() / "link-in.lrc");
    LyricIndex& index = open();

    EXPECT_TRUE(found("secret").empty());
    const std::vector<SongMatch> moon = index.search(Query("月亮走"));
    ASSERT_EQ(moon.size(), 2u); // the file and the link beside it
    for (const SongMatch& m : moon) {
        const std::optional<StoredLrc> stored = index.lrc(m.song.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->bytes, gbk);
        EXPECT_EQ(stored->charset, Charset::Gbk);
    }
    EXPECT_FALSE(index.lrc(0));
    EXPECT_FALSE(index.lrc(12345));

    // The same through the interface every song source has.
    SongStore& store = index;
    const std::vector<FoundSong> some = store.search(Query("月亮走"), 1);
    ASSERT_EQ(some.size(), 1u);
    EXPECT_EQ(some[0].rank, MatchRank::ExactTitle);
    const std::optional<SongRecord> record = store.record(some[0].record.id);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->title, "月亮走");
    EXPECT_EQ(record->singer, "无名氏");
    EXPECT_TRUE(record->synced);
    const std::optional<SongLyrics> lyrics = store.lyrics(some[0].record.id);
    ASSERT_TRUE(lyrics);
    EXPECT_EQ(lyrics->lrc, gbk);
    EXPECT_EQ(lyrics->charset, Charset::Gbk);
    for (const std::int64_t bad : {std::int64_t{0}, std::int64_t{-1}, std::int64_t{1} << 40}) {
        EXPECT_FALSE(store.record(bad));
        EXPECT_FALSE(store.lyrics(bad));
    }
}

TEST(LyricIndex, AFolderThatAppearsLaterIsRead) {
    test::TempFolder folder;
    const std::filesystem::path later = folder.path() / "later";
    std::mutex mutex;
    std::vector<std::string> lines;
    LyricIndex index(
        later,
        [&](const std::string& l) {
            std::lock_guard lock(mutex);
            lines.push_back(l);
        },
        folder.path() / "index.sqlite");
    EXPECT_EQ(index.size(), 0u);
    // Made whole elsewhere and moved in: a pass between the folder's making and the file's
    // writing would see an empty file, and say so.
    const std::filesystem::path making = folder.path() / "making";
    std::filesystem::create_directory(making);
    std::ofstream(making / "x.lrc") << lrc("Later", "L");
    std::filesystem::rename(making, later);
    EXPECT_TRUE(eventually([&] { return index.size() == 1; }));
    std::lock_guard lock(mutex);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("cannot read the folder"), std::string::npos);
}

} // namespace
} // namespace yuesheng::service
