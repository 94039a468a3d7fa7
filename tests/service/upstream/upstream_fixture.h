#pragma once
// What the upstream's tests share: quick time limits, answers as the public API writes
// them, the log lines an upstream writes, and the service over a folder of one song that
// asks a stand-in upstream after it, its pages read as the program reads them.

#include "api/api_json.h"
#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "service/lyric_service.h"
#include "support/log_lines.h"
#include "support/lyric_test_service.h"
#include "support/page_reading.h"
#include "support/temp_folder.h"
#include "support/upstream_stand_in.h"
#include "upstream/upstream_options.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace yuesheng::service {

inline UpstreamOptions quick(const std::string& baseUrl) {
    UpstreamOptions o;
    o.baseUrl = baseUrl;
    o.connectTimeout = std::chrono::milliseconds(1000);
    o.totalTimeout = std::chrono::milliseconds(1000);
    return o;
}

// Search answers of records with synced lyrics, as the public API writes them.
inline std::string answerOf(const std::vector<ApiTrack>& tracks) {
    return apiTracksJson(tracks);
}

inline ApiTrack syncedTrack(std::int64_t id, const std::string& title, std::string lyrics) {
    return {{id, title, "A", "", 0, false, true}, std::nullopt, std::move(lyrics)};
}

// The folder holds one song, "Moon" by "Folk"; the service asks the stand-in after it.
class UpstreamPageTest : public ::testing::Test {
  protected:
    void start(UpstreamOptions upstream) {
        folder.write("folk-moon.lrc", "[ti:Moon]\n[ar:Folk]\n[00:01.00]moon\n");
        ServiceOptions o;
        o.folder = folder.path();
        o.upstream = std::move(upstream);
        m_local = std::make_unique<test::LocalLyricService>(o, log.sink());
    }
    httplib::Result get(const std::string& target) {
        httplib::Client client("127.0.0.1", m_local->port());
        client.set_read_timeout(
            std::chrono::seconds(10)); // far above the upstream's limits in these tests
        return client.Get(target);
    }
    std::vector<std::string> linkLines(const std::string& query) {
        const auto res = get("/lyric.so?query=" + query);
        EXPECT_TRUE(res);
        return res ? test::pageLinkLines(res->body, "http://" + m_local->host())
                   : std::vector<std::string>{};
    }
    std::vector<std::string> titles(const std::string& query) {
        std::vector<std::string> t;
        for (const Flrc& r : extractResults(linkLines(query)).results)
            t.push_back(gbkToUtf8(r.Title));
        return t;
    }
    std::string path(const std::string& url) const {
        return url.substr(std::string("http://" + m_local->host()).size());
    }
    test::LocalLyricService& local() { return *m_local; }

    test::TempFolder folder;
    test::LogLines log;
    test::UpstreamStandIn standIn;

  private:
    std::unique_ptr<test::LocalLyricService> m_local;
};

} // namespace yuesheng::service
