// A slow upstream and a crowd asking it: the other routes answer meanwhile.

#include "upstream/upstream.h"

#include "support/eventually.h"
#include "support/http_raw_client.h"
#include "upstream_fixture.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace yuesheng::service {
namespace {

using namespace std::chrono_literals;
using test::eventually;
using StandIn = test::UpstreamStandIn;
using Clock = std::chrono::steady_clock;

TEST_F(UpstreamPageTest, ASlowUpstreamAskedByACrowdLeavesTheOtherRoutesAnswering) {
    // Far above what a route takes; the bounds below are fractions of it.
    constexpr auto upstreamDelay = 6s;
    constexpr int crowd = 100; // more than the serving layer's request threads
    UpstreamOptions o = quick(standIn.url());
    o.totalTimeout = 30s; // the slow answer must come, not time out
    start(o);
    const auto api = get("/api/search?q=moon");
    ASSERT_TRUE(api);
    const auto found = nlohmann::json::parse(api->body);
    ASSERT_EQ(found.size(), 1u);
    const std::string apiId = std::to_string(found[0]["id"].get<std::int64_t>());
    const std::vector<std::string> links = linkLines("folk"); // the folder's first
    ASSERT_GE(links.size(), 2u);
    const std::string lrcPath = path(links[1].substr(links[1].find('\t') + 1));
    ASSERT_TRUE(lrcPath.starts_with("/lrc/")) << lrcPath;
    // "folk" was asked already, and answered at once.
    const int asked = standIn.searches(), answered = standIn.answeredSearches();

    standIn.delaySearches(upstreamDelay);
    std::vector<std::unique_ptr<test::RawConnection>> clients;
    for (int i = 0; i < crowd; ++i) {
        clients.push_back(std::make_unique<test::RawConnection>(local().port()));
        ASSERT_TRUE(clients.back()->connected());
        ASSERT_TRUE(clients.back()->send(test::getRequest("/lyric.so?query=moon")));
    }
    ASSERT_TRUE(eventually([&] { return standIn.searches() == asked + 1; }));

    const auto probing = Clock::now();
    for (const std::string& target :
         {lrcPath, "/api/get/" + apiId, std::string("/"), std::string("/api/search?q=folk")}) {
        SCOPED_TRACE(target);
        const auto res = get(target);
        ASSERT_TRUE(res);
        EXPECT_EQ(res->status, 200);
    }
    EXPECT_EQ(standIn.answeredSearches(), answered) << "answered before the upstream did";
    EXPECT_LT(Clock::now() - probing, upstreamDelay / 2);

    // Every client gets the folder's song; the upstream's only those few that waited
    // for its one request.
    int withUpstream = 0;
    for (const auto& client : clients) {
        const std::optional<test::RawAnswer> answer = client->next(false, 30s);
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->status, 200);
        const auto lines = test::pageLinkLines(answer->body, "http://" + local().host());
        const ExtractedResults got = extractResults(lines);
        ASSERT_FALSE(got.results.empty());
        EXPECT_EQ(gbkToUtf8(got.results[0].Title), "下载:Moon Folk");
        withUpstream += got.results.size() > 1;
    }
    EXPECT_GE(withUpstream, 1);
    EXPECT_LE(withUpstream, static_cast<int>(1 + Upstream::maxWaiting));
    EXPECT_EQ(standIn.searches(), asked + 1) << "one request for the one query";
}

} // namespace
} // namespace yuesheng::service
