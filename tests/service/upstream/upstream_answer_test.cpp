/*
 * Feeds JSON text to the parsers of upstream answers and checks what survives. There are two
 * levels of strictness: an answer that is malformed, nested too deep or of the wrong shape is
 * refused whole with a reason, while in a search answer an unfit record is dropped and the rest
 * are kept. Within a kept record, an unusable optional field reads as absent. The bounds come from
 * answer_limits, and the tests try values at a bound and just past it. The last test turns a
 * record into LRC text with tags.
 */
#include "upstream/upstream_answer.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

namespace limits = answer_limits;

// The title goes in unescaped, so it must hold no quote, backslash or control character.
std::string record(std::int64_t id, const std::string& title) {
    return R"({"id": )" + std::to_string(id) + R"(, "trackName": ")" + title + "\"}";
}

// Keeps the order of the records, so comparing ids also checks that parsing did not reorder them.
std::vector<std::int64_t> ids(const std::vector<UpstreamRecord>& records) {
    std::vector<std::int64_t> out;
    for (const UpstreamRecord& r : records)
        out.push_back(r.id);
    return out;
}

TEST(UpstreamAnswer, WhichRecordsAreKept) {
    std::string twentyFive = "[";
    for (int i = 1; i <= 25; ++i)
        twentyFive += (i > 1 ? "," : "") + record(i, "t");
    twentyFive += "]";
    std::vector<std::int64_t> firstTwenty;
    for (int i = 1; i <= 20; ++i)
        firstTwenty.push_back(i);
    // One byte for each character, so adding a single n puts a name exactly one byte over the
    // bound.
    const std::string longest(limits::maxNameBytes, 'n');

    struct Row {
        const char* name;
        std::string json;
        std::vector<std::int64_t> kept;
        // Left empty where the ids say enough; the title is then not checked.
        std::string firstTitle = {};
    };
    // Some rows guard against a tempting shortcut. 18446744073709551615 would become -1 if forced
    // into an int64. trackName wins over name even when it comes later in the object. The nested
    // trackName is not picked up, so the outer name serves. An artist over the bound drops the
    // whole record, unlike lyrics over theirs, which are lost alone.
    const std::vector<Row> rows = {
        {"an id and a track name", "[" + record(1, "A") + "]", {1}, "A"},
        {"no id", R"([{"trackName": "A"}])", {}},
        {"id as text", R"([{"id": "3", "trackName": "A"}])", {}},
        {"id zero", "[" + record(0, "A") + "]", {}},
        {"negative id", "[" + record(-4, "A") + "]", {}},
        {"fractional id", R"([{"id": 2.5, "trackName": "A"}])", {}},
        {"the largest id a link takes", "[" + record(limits::maxId, "A") + "]", {limits::maxId}},
        {"an id of 19 digits", "[" + record(limits::maxId + 1, "A") + "]", {}},
        {"the largest int64", R"([{"id": 9223372036854775807, "trackName": "A"}])", {}},
        {"beyond int64", R"([{"id": 18446744073709551615, "trackName": "A"}])", {}},
        {"empty track name", "[" + record(5, "") + "]", {}},
        {"name where trackName is absent", R"([{"id": 6, "name": "N"}])", {6}, "N"},
        {"trackName before name", R"([{"name": "N", "id": 6, "trackName": "T"}])", {6}, "T"},
        {"a field holding an object is no field",
         R"([{"id": 8, "trackName": {"trackName": "inner"}, "name": "outer"}])",
         {8},
         "outer"},
        {"a record inside a nested array is no record", "[[" + record(9, "A") + "]]", {}},
        {"a duplicate id keeps the first",
         "[" + record(7, "first") + "," + record(8, "other") + "," + record(7, "second") + "]",
         {7, 8},
         "first"},
        {"a name at the bound", "[" + record(10, longest) + "]", {10}, longest},
        {"a track name over the bound", "[" + record(11, longest + "n") + "]", {}},
        {"an artist over the bound",
         R"([{"id": 12, "trackName": "A", "artistName": ")" + longest + "n\"}]",
         {}},
        {"more than twenty records", twentyFive, firstTwenty},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::string why;
        const auto records = parseSearchAnswer(r.json, why);
        // A dropped record is no failure: an answer whose records are all unfit still parses, to
        // an empty list.
        ASSERT_TRUE(records) << why;
        EXPECT_EQ(ids(*records), r.kept);
        if (!r.firstTitle.empty() && !records->empty()) {
            EXPECT_EQ(records->front().title, r.firstTitle);
        }
    }
}

TEST(UpstreamAnswer, FieldsAreReadWithCare) {
    const std::string atBound(limits::maxLyricsBytes, 'x');
    const std::string json = R"([
        {"id": 1, "trackName": "A", "artistName": null, "albumName": 5, "duration": "200",
         "instrumental": "yes", "syncedLyrics": "[00:01.00]a", "plainLyrics": null},
        {"id": 2, "trackName": "B", "artistName": "S", "albumName": "L", "duration": 233.5,
         "instrumental": true, "syncedLyrics": "", "plainLyrics": "p\u0000q"},
        {"id": 3, "trackName": "C", "duration": -1, "syncedLyrics": ")" +
                             atBound + R"(", "plainLyrics": ")" + atBound + R"(x"},
        {"id": 4, "trackName": "D", "duration": 180, "syncedLyrics": ")" +
                             atBound + R"(x"}
    ])";
    std::string why;
    const auto records = parseSearchAnswer(json, why);
    ASSERT_TRUE(records) << why;
    ASSERT_EQ(records->size(), 4u);
    const UpstreamRecord &a = (*records)[0], &b = (*records)[1], &c = (*records)[2],
                         &d = (*records)[3];
    // Null, a number, a text and another text stand where a text, a text, a number and a boolean
    // belong. Each reads as its empty value, and the record is kept.
    EXPECT_EQ(a.artist, "");
    EXPECT_EQ(a.album, "");
    EXPECT_EQ(a.duration, 0);
    EXPECT_FALSE(a.instrumental);
    // Whether a record is synced follows from its having usable synced lyrics.
    EXPECT_TRUE(a.synced);
    EXPECT_EQ(a.syncedLyrics, "[00:01.00]a");
    EXPECT_FALSE(a.plainLyrics);

    EXPECT_EQ(b.artist, "S");
    EXPECT_EQ(b.album, "L");
    EXPECT_EQ(b.duration, 233.5);
    EXPECT_TRUE(b.instrumental);
    EXPECT_FALSE(b.synced) << "empty synced lyrics are none";
    // The expected text is given its length of 3, or it would end at the NUL.
    EXPECT_EQ(b.plainLyrics, std::string("p\0q", 3));

    // A negative duration reads as unknown, 0. The synced lyrics are exactly at the bound and the
    // plain ones a byte over, so the two are judged separately.
    EXPECT_EQ(c.duration, 0);
    EXPECT_TRUE(c.synced) << "lyrics at the bound are kept";
    EXPECT_FALSE(c.plainLyrics) << "plain lyrics over the bound count as none";

    EXPECT_EQ(d.duration, 180);
    EXPECT_FALSE(d.synced) << "synced lyrics over the bound count as none";
    EXPECT_EQ(d.syncedLyrics, "");
}

TEST(UpstreamAnswer, AnswersThatAreRefused) {
    // The outer array and the record are two levels, so the field adds depth - 2 more: a depth of
    // 16 takes 14 pairs of brackets. The depth must be at least 3, as with fewer the field has no
    // value or the subtraction wraps.
    const auto nested = [](std::size_t depth) {
        // A record whose extra field holds arrays down to the given depth in all.
        return R"([{"id": 1, "trackName": "A", "x": )" + std::string(depth - 2, '[') +
               std::string(depth - 2, ']') + "}]";
    };
    struct Row {
        const char* name;
        std::string json;
        std::string why;
    };
    const std::string tooDeep = "the answer is nested deeper than 16 levels";
    // The run of opening brackets is also unfinished JSON, but the depth is what gets reported. In
    // the row that is not UTF-8, C3 announces a second byte and 28 cannot be one.
    const Row rows[] = {
        {"nothing", "", "the answer is not JSON"},
        {"cut off", R"([{"id": 1, "trackName": "A"})", "the answer is not JSON"},
        {"text after it", "[] x", "the answer is not JSON"},
        {"not UTF-8", "[{\"id\": 1, \"trackName\": \"\xC3\x28\"}]", "the answer is not JSON"},
        {"a lone surrogate", R"([{"id": 1, "trackName": "\ud800"}])", "the answer is not JSON"},
        {"null", "null", "the answer is not a JSON array"},
        {"an object", record(1, "A"), "the answer is not a JSON array"},
        {"2 MiB of [", std::string(2 << 20, '['), tooDeep},
        {"a field one level too deep", nested(limits::maxDepth + 1), tooDeep},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Fresh for each row, so a reason left by the row before cannot pass for this one's.
        std::string why;
        EXPECT_FALSE(parseSearchAnswer(r.json, why));
        EXPECT_EQ(why, r.why);
    }
    std::string why;
    // The other side of the bound: exactly maxDepth levels are accepted, and the unknown field x
    // does no harm to its record.
    const auto deepest = parseSearchAnswer(nested(limits::maxDepth), why);
    ASSERT_TRUE(deepest) << why;
    EXPECT_EQ(ids(*deepest), std::vector<std::int64_t>{1});
}

// A single record is judged by the same kind of rules for its id, but with nothing else to keep,
// an unfit one refuses the whole answer with a reason.
TEST(UpstreamAnswer, OneRecord) {
    std::string why;
    const auto r =
        parseRecord(R"({"id": 5, "trackName": "T", "syncedLyrics": "[00:01.00]x"})", why);
    ASSERT_TRUE(r) << why;
    EXPECT_EQ(r->id, 5);
    EXPECT_TRUE(r->synced);
    struct Row {
        const char* name;
        std::string json;
        std::string why;
    };
    const Row rows[] = {
        {"an array", "[" + record(5, "T") + "]", "the answer is no lyrics record"},
        {"no id", R"({"trackName": "T"})", "the answer is no lyrics record"},
        {"an id of 19 digits", record(limits::maxId + 1, "T"), "the answer is no lyrics record"},
        {"cut off", R"({"id": 5)", "the answer is not JSON"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_FALSE(parseRecord(row.json, why));
        EXPECT_EQ(why, row.why);
    }
}

// A line break or bracket inside a title would end the tag early or start another, so the break
// becomes a blank and [x] becomes (x). The empty album still gets its tag, and the lyrics gain a
// closing line break.
TEST(UpstreamAnswer, TaggedLrcKeepsItsTagsWhole) {
    UpstreamRecord r;
    r.title = "T\n[x]";
    r.artist = "A";
    r.syncedLyrics = "[00:01.00]y";
    EXPECT_EQ(taggedLrc(r), "[ti:T (x)]\n[ar:A]\n[al:]\n[00:01.00]y\n");
}

} // namespace
} // namespace yuesheng::service
