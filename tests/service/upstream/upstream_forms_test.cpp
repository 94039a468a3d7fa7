// The upstream asked in both Chinese scripts: as typed, and in the other form only when
// the two differ; the answers merged in the order of the first.

#include "upstream/upstream.h"

#include "support/eventually.h"
#include "support/percent_encoded.h"
#include "upstream_fixture.h"

#include <algorithm>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using StandIn = test::UpstreamStandIn;

// The stand-in's answers: a q in simplified characters lists 301 and 302, one in
// traditional characters 302 and 303, any other q 304; so the merged page tells which
// forms were asked, and in which order their answers were put.
std::string answerByScript(const std::string& q) {
    const auto holds = [&](std::initializer_list<const char*> chars) {
        return std::ranges::any_of(chars, [&](const char* c) { return q.find(c) != q.npos; });
    };
    if (holds({"后", "刘", "伦"}))
        return answerOf({syncedTrack(301, "Simplified", "[00:01.00]s"),
                         syncedTrack(302, "Both", "[00:01.00]b")});
    if (holds({"後", "劉", "倫"}))
        return answerOf({syncedTrack(302, "Both", "[00:01.00]b"),
                         syncedTrack(303, "Traditional", "[00:01.00]t")});
    return answerOf({syncedTrack(304, "Other", "[00:01.00]o")});
}

TEST_F(UpstreamPageTest, AQueryIsAskedInItsOtherScriptOnlyWhenTheFormsDifferAndMergedInOrder) {
    start(quick(standIn.url()));
    standIn.answerSearchWith(answerByScript);
    struct Row {
        const char* name;
        const char* query;
        std::vector<std::string> asked; // the forms sent, in any order
        std::vector<std::string> titles;
    };
    const Row rows[] = {
        {"simplified",
         "后来",
         {"后来", "後來"},
         {"下载:Simplified A", "下载:Both A", "下载:Traditional A"}},
        {"traditional",
         "劉若英",
         {"劉若英", "刘若英"},
         {"下载:Both A", "下载:Traditional A", "下载:Simplified A"}},
        {"a traditional name, simplified",
         "周杰倫",
         {"周杰倫", "周杰伦"},
         {"下载:Both A", "下载:Traditional A", "下载:Simplified A"}},
        {"with a word in Latin letters",
         "周杰伦 live",
         {"周杰伦 live", "周杰倫 live"},
         {"下载:Simplified A", "下载:Both A", "下载:Traditional A"}},
        {"no Chinese", "ABC Song", {"ABC Song"}, {"下载:Other A"}},
        {"full width, as typed", "ＡＢＣ　Ｓｏｎｇ", {"ＡＢＣ　Ｓｏｎｇ"}, {"下载:Other A"}},
        {"characters both scripts share", "月亮 走", {"月亮 走"}, {"下载:Other A"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::size_t before = standIn.queries().size();
        EXPECT_EQ(titles(test::percentEncoded(r.query)), r.titles);
        std::vector<std::string> asked = standIn.queries();
        asked.erase(asked.begin(), asked.begin() + static_cast<std::ptrdiff_t>(before));
        std::vector<std::string> expected = r.asked;
        std::ranges::sort(asked);
        std::ranges::sort(expected);
        EXPECT_EQ(asked, expected);

        // Kept: asked again, each form comes from the cache.
        EXPECT_EQ(titles(test::percentEncoded(r.query)), r.titles);
        EXPECT_EQ(standIn.queries().size(), before + r.asked.size());
    }
    EXPECT_TRUE(log.lines().empty());
}

TEST(Upstream, TheOtherFormIsAskedWithinTheRequestCap) {
    StandIn standIn;
    test::LogLines log;
    UpstreamOptions o = quick(standIn.url());
    o.totalTimeout = 20s; // the held requests must not time out
    Upstream upstream(o, log.sink());
    standIn.answerSearchWith(answerByScript);
    standIn.hold();
    const int cap = static_cast<int>(Upstream::maxConcurrentRequests);
    std::vector<std::thread> threads;
    for (int i = 0; i + 1 < cap; ++i)
        threads.emplace_back([&, i] { upstream.search("held " + std::to_string(i)); });
    ASSERT_TRUE(eventually([&] { return standIn.held() == cap - 1; }));

    // One place left: the form as typed takes it, the other is not asked.
    std::vector<UpstreamRecord> found;
    threads.emplace_back([&] { found = upstream.search("后来"); });
    ASSERT_TRUE(eventually([&] { return standIn.held() == cap; }));
    EXPECT_FALSE(eventually([&] { return standIn.searches() > cap; }, 300ms));
    standIn.release();
    for (std::thread& t : threads)
        t.join();
    std::vector<std::int64_t> ids;
    for (const UpstreamRecord& r : found)
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{301, 302}));

    // Free again: the form not asked is asked now, the one kept is not.
    const int asked = standIn.searches();
    ids.clear();
    for (const UpstreamRecord& r : upstream.search("后来"))
        ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::int64_t>{301, 302, 303}));
    EXPECT_EQ(standIn.searches(), asked + 1);
    EXPECT_EQ(standIn.q(), "後來");
}

} // namespace
} // namespace yuesheng::service
