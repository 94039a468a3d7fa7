// Who may read and write through the API over real HTTP: pages of other origins only when
// the service allows them (CORS), and nobody writes (the stores are read-only).

#include "dump_api_fixture.h"

#include "support/http_raw_client.h"

#include <fstream>
#include <sstream>

namespace yuesheng::service {
namespace {

using test::RawAnswer;

// Builds the exact bytes of a request. Each line in fields must bring its own "\r\n", because
// further header lines follow directly. Content-Length is written only for a body that is not
// empty: "q=x" gives "Content-Length: 3", while a POST without a body has no such line.
// "Connection: close" asks the server to close the connection after its answer.
std::string request(const std::string& method, const std::string& target,
                    const std::string& fields = {}, const std::string& body = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + fields +
           (body.empty() ? "" : "Content-Length: " + std::to_string(body.size()) + "\r\n") +
           "Connection: close\r\n\r\n" + body;
}

const std::string player = "https://player.example";
// Built from player during static initialization, which follows the order of definition within a
// file, so it has to stay below player.
const std::string preflightFields = "Origin: " + player +
                                    "\r\nAccess-Control-Request-Method: GET\r\n"
                                    "Access-Control-Request-Headers: lrclib-client\r\n";

// The folder's service with these allowed origins.
class ApiAccessTest : public ::testing::Test {
  protected:
    // Called by each test first, because the allowed origins are fixed when the service is made;
    // m_local is null until then. The song file is written before the service starts on the
    // folder, and upstream is cleared so that the answers come from the folder alone.
    void start(std::vector<std::string> allowOrigins) {
        m_folder.write("Both Places-Shared Song.lrc", folderLrc);
        ServiceOptions o;
        o.folder = m_folder.path();
        o.index = m_folder.path() / "index.sqlite";
        o.upstream.reset();
        o.allowOrigins = std::move(allowOrigins);
        m_local = std::make_unique<test::LocalLyricService>(o, [](const std::string&) {});
    }
    // Without an answer the test is marked as failed, with the request in the message, and goes on
    // with an empty RawAnswer, so callers can read its fields without a check.
    RawAnswer exchange(const std::string& bytes) {
        const std::optional<RawAnswer> a = test::rawExchange(m_local->port(), bytes);
        EXPECT_TRUE(a) << bytes;
        return a.value_or(RawAnswer{});
    }

    // Declared before m_local, so it is destroyed after it: the service ends while its folder and
    // index still exist.
    test::TempFolder m_folder;
    std::unique_ptr<test::LocalLyricService> m_local;
};

TEST_F(ApiAccessTest, WithoutAnAllowedOriginNoPageReadsTheApi) {
    start({});
    const RawAnswer read =
        exchange(request("GET", "/api/search?q=shared+song", "Origin: " + player + "\r\n"));
    // The request itself is still answered. What keeps a page of another origin from reading it is
    // the missing header, which the browser enforces.
    EXPECT_EQ(read.status, 200);
    EXPECT_EQ(read.field("Access-Control-Allow-Origin"), "");
    const RawAnswer preflight = exchange(request("OPTIONS", "/api/search", preflightFields));
    EXPECT_EQ(preflight.status, 403);
    EXPECT_EQ(preflight.field("Access-Control-Allow-Origin"), "");
    EXPECT_EQ(preflight.field("Access-Control-Allow-Methods"), "");
    EXPECT_EQ(Json::parse(preflight.body)["name"], "OriginNotAllowed");
}

TEST_F(ApiAccessTest, AnAllowedOriginReadsEveryAnswerOfTheApiAndOnlyThat) {
    // The first origin is given with capitals, while the requests send it in lower case and expect
    // that spelling back: the case of the host must not matter.
    start({"https://Player.Example", "http://127.0.0.1:8080"});
    struct Row {
        std::string name, bytes;
        int status;
        std::string allowOrigin;
    };
    const std::string other = "Origin: https://other.example\r\n";
    // bytes is the whole request and allowOrigin the exact header expected, with "" for none. An
    // origin that is not allowed still gets 200 for a plain GET, and 403 only for its preflight;
    // the search page names no origin even to an allowed one.
    const Row rows[] = {
        {"a search", request("GET", "/api/search?q=shared+song", "Origin: " + player + "\r\n"), 200,
         player},
        {"an error", request("GET", "/api/get/1", "Origin: " + player + "\r\n"), 404, player},
        {"the other allowed origin",
         request("GET", "/api/search?q=x", "Origin: http://127.0.0.1:8080\r\n"), 200,
         "http://127.0.0.1:8080"},
        {"another origin", request("GET", "/api/search?q=x", other), 200, ""},
        {"the search page", request("GET", "/lyric.so?query=x", "Origin: " + player + "\r\n"), 200,
         ""},
        {"a preflight", request("OPTIONS", "/api/get?track_name=a", preflightFields), 200, player},
        {"another origin's preflight",
         request("OPTIONS", "/api/search", other + "Access-Control-Request-Method: GET\r\n"), 403,
         ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const RawAnswer a = exchange(r.bytes);
        EXPECT_EQ(a.status, r.status);
        EXPECT_EQ(a.field("Access-Control-Allow-Origin"), r.allowOrigin);
        // The blank before the path ties the match to the target in the request line.
        const bool api = r.bytes.find(" /api/") != std::string::npos;
        // Vary is expected on refused origins too: a cache that kept such an answer without it
        // could hand it to an allowed page, which then could not read it.
        EXPECT_EQ(a.field("Vary"), api ? "Origin" : "") << "the answer depends on the origin";
    }
    const RawAnswer preflight =
        exchange(request("OPTIONS", "/api/search",
                         preflightFields + "Access-Control-Request-Private-Network: true\r\n"));
    EXPECT_NE(preflight.field("Access-Control-Allow-Methods").find("GET"), std::string::npos);
    // find heeds case, so this expects the service's own spelling although the request asked in
    // lower case; browsers compare header names without regard to case.
    EXPECT_NE(preflight.field("Access-Control-Allow-Headers").find("Lrclib-Client"),
              std::string::npos);
    EXPECT_EQ(preflight.field("Access-Control-Allow-Private-Network"), "true")
        << "asked by browsers before a public page may reach 127.0.0.1";
}

TEST_F(ApiAccessTest, AnyOriginWhenAllowedSo) {
    start({"*"});
    const RawAnswer a =
        exchange(request("GET", "/api/search?q=x", "Origin: https://any.example\r\n"));
    // The answer is the star itself, not the origin of the request repeated.
    EXPECT_EQ(a.field("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(exchange(request("OPTIONS", "/api/search", preflightFields)).status, 200);
}

// Reads in binary mode, so line ends are not converted and the comparison is byte for byte. A file
// that cannot be opened gives an empty string, not an error.
std::string fileBytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST_F(DumpApiTest, WritesAreRefusedAndNothingIsWritten) {
    const std::filesystem::path dump = s_folder->path() / "dump.sqlite";
    // Content and time are both kept: a write that put the same bytes back would leave the content
    // equal but move the time.
    const std::string before = fileBytes(dump);
    const auto writtenAt = std::filesystem::last_write_time(dump);
    const std::string lyrics = R"({"trackName":"T","artistName":"A","albumName":"B",)"
                               R"("duration":100,"plainLyrics":"x","syncedLyrics":"[00:01.00]x"})";
    struct Row {
        std::string name, bytes;
        int status;
        std::string errorName;
    };
    // The known write routes answer a POST with 403 whatever it carries, even a body of 100,000
    // bytes. A POST to a read route, or another method on a write route, gets 405.
    const Row rows[] = {
        {"publish", request("POST", "/api/publish", "X-Publish-Token: a:b\r\n", lyrics), 403,
         "ReadOnlyMirror"},
        {"publish, past the body limit",
         request("POST", "/api/publish", {}, std::string(100000, 'x')), 403, "ReadOnlyMirror"},
        {"a challenge", request("POST", "/api/request-challenge"), 403, "ReadOnlyMirror"},
        {"a flag", request("POST", "/api/flag", {}, R"({"track_id":20001,"content":"x"})"), 403,
         "ReadOnlyMirror"},
        {"a post elsewhere", request("POST", "/api/search", {}, "q=x"), 405, "MethodNotAllowed"},
        {"another method", request("PUT", "/api/publish", {}, lyrics), 405, "MethodNotAllowed"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::optional<RawAnswer> a = test::rawExchange(s_local->port(), r.bytes);
        // Stops the test here, since the optional is dereferenced in the lines below.
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, r.status);
        EXPECT_EQ(a->field("Content-Type"), apiContentType);
        const Json body = Json::parse(a->body, nullptr, false);
        EXPECT_EQ(body["name"], r.errorName) << a->body;
        EXPECT_EQ(body["statusCode"], r.status);
    }
    EXPECT_EQ(fileBytes(dump), before);
    EXPECT_EQ(std::filesystem::last_write_time(dump), writtenAt);
    // A read after all the refusals, so that a service which refused by breaking down would not
    // pass.
    EXPECT_EQ(get("/api/get/20001")->status, 200) << "still serving";
}

} // namespace
} // namespace yuesheng::service
