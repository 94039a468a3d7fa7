// Queries as real clients write them: HTML forms, URLSearchParams and Python's urlencode
// send a blank as '+', over the API and the search page alike, the page's own form too.

#include "dump_api_fixture.h"

#include "core/result_extraction.h"
#include "support/page_reading.h"

namespace yuesheng::service {
namespace {

using test::formEncoded;

// Takes both shapes of answer: a search's array, or the single object of a get, which is wrapped
// into an array of one. Each record must have an id, because operator[] on a const Json doesn't
// add a missing key.
std::vector<std::int64_t> idsIn(const std::string& json) {
    std::vector<std::int64_t> ids;
    const Json j = Json::parse(json);
    for (const Json& r : j.is_array() ? j : Json::array({j}))
        ids.push_back(r["id"]);
    return ids;
}

// The ids are compared as vectors, so their order counts as well as their presence.
TEST_F(DumpApiTest, FormEncodedQueriesFindWhatTheyName) {
    const std::vector<std::int64_t> twice{20002, 20003, 20004};
    struct Row {
        std::string name, target;
        std::vector<std::int64_t> ids;
    };
    // In the last row %5F stands for an underscore. Once decoded, track_name must be recognised,
    // and q_ must not be taken for q, or the search would look for x.
    const Row rows[] = {
        {"search by words", "/api/search?" + formEncoded({{"q", "Twice Named"}}), twice},
        {"search by fields",
         "/api/search?" +
             formEncoded({{"track_name", "Twice Named"}, {"artist_name", "Same Singer"}}),
         twice},
        {"search by fields and album",
         "/api/search?" +
             formEncoded({{"track_name", "twice named"}, {"album_name", "Second Album"}}),
         {20003}},
        {"get by names",
         "/api/get?" + formEncoded({{"track_name", "Twice Named"},
                                    {"artist_name", "Same Singer"},
                                    {"album_name", "Third Album"},
                                    {"duration", "300"}}),
         {20004}},
        {"names encoded too", "/api/search?q%5F=x&track%5Fname=Twice+Named", twice},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name + ": " + r.target);
        // The fixture's json also checks the status and the content type, so an error answer fails
        // there first.
        EXPECT_EQ(idsIn(json(r.target)), r.ids);
    }
}

TEST_F(DumpApiTest, TheSearchPageReadsAPlusAsABlankAndAnEncodedPlusAsAPlus) {
    const std::string origin = "http://" + s_local->host();
    const auto page = get("/lyric.so?" + formEncoded({{"query", "shared song"}}));
    ASSERT_TRUE(page);
    const ExtractedResults found = extractResults(test::pageLinkLines(page->body, origin));
    ASSERT_EQ(found.results.size(), 2u) << page->body;
    EXPECT_EQ(found.results[1].Url, origin + "/db/20001.lrc");

    // Decoding twice would turn the encoded pluses into blanks, and the page would quote a C
    // followed by three blanks instead of the words sent.
    const auto plus = get("/lyric.so?" + formEncoded({{"query", "C++ 歌"}}));
    ASSERT_TRUE(plus);
    EXPECT_NE(plus->body.find("没有找到 “C++ 歌”"), std::string::npos) << plus->body;
}

TEST_F(DumpApiTest, TheNothingFoundFormSearchesAgainAsABrowserSubmitsIt) {
    const std::string origin = "http://" + s_local->host();
    const auto none = get("/lyric.so?" + formEncoded({{"query", "no such words"}}));
    ASSERT_TRUE(none);
    ASSERT_TRUE(test::showsNothingFound(none->body));
    const std::vector<test::PageForm> forms = test::pageForms(none->body);
    ASSERT_EQ(forms.size(), 1u);
    // A reference into forms, valid only while that vector lives; the size was asserted first.
    const test::PageForm& retry = forms[0];
    EXPECT_EQ(retry.method, "get");
    ASSERT_EQ(retry.fields.size(), 1u) << "the button has no name: only the text is sent";
    EXPECT_EQ(retry.fields[0].second, "no such words");

    // Pressed as it stands: the same words again; and with the text changed by the user.
    const auto again = get(retry.action + "?" + formEncoded(retry.fields));
    ASSERT_TRUE(again);
    // Here at(0) throws if the second page has no form, which gtest reports as a failure of this
    // test.
    EXPECT_EQ(test::pageForms(again->body).at(0).fields, retry.fields);
    // The field's name comes from the page's own form, so the request is what a browser would send
    // even if the form names its field differently.
    const auto changed =
        get(retry.action + "?" + formEncoded({{retry.fields[0].first, "Twice Named"}}));
    ASSERT_TRUE(changed);
    const ExtractedResults found = extractResults(test::pageLinkLines(changed->body, origin));
    // Three tracks have this name, but 20003 has no synced lyrics and so gives no result.
    ASSERT_EQ(found.results.size(), 2u) << changed->body;
    EXPECT_EQ(found.results[0].Url, origin + "/db/20002.lrc");
}

} // namespace
} // namespace yuesheng::service
