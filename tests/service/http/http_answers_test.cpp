// The serving layer against real sockets on 127.0.0.1: what it answers, in what order,
// to whom, for which methods, and in what shape.

#include "http_server_fixture.h"

#include "service/service_options.h"

#include <thread>

namespace yuesheng::service::http {
namespace {

using namespace std::chrono_literals;
using test::FloodOutcome;
using test::RawConnection;

// Routes on handler threads, or on the socket threads themselves (a service that never
// waits on the network).
const bool routeThreads[] = {false, true};

// The default settings except for where the routes run: true keeps them on the socket threads,
// false hands them to handler threads.
ServerSettings onIoThreads(bool yes) {
    ServerSettings s;
    s.answerOnIoThreads = yes;
    return s;
}

// Five requests go out in one write before an answer is read, so the server must find where each
// one ends and keep the answers in the order of arrival. Each round's start() puts a new server,
// on a port of its own, in place of the last.
TEST_F(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    for (const bool onSocketThreads : routeThreads) {
        SCOPED_TRACE(onSocketThreads ? "answered on the socket threads"
                                     : "answered on handler threads");
        start(onIoThreads(onSocketThreads));
        RawConnection c(port());
        // Taken after start(), because the field carries the port that start() has just obtained.
        const std::string host = hostField();
        // The body "abc" runs straight into the next GET: were Content-Length not honoured, the
        // last request would start at the wrong byte. Only that last one asks for a close, so the
        // connection has to outlive the 404 before it.
        ASSERT_TRUE(c.send("GET /item/1 HTTP/1.1\r\n" + host + "\r\n" +  //
                           "HEAD /hello HTTP/1.1\r\n" + host + "\r\n" +  //
                           "GET /missing HTTP/1.1\r\n" + host + "\r\n" + //
                           "GET /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" +
                           "GET /item/2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
        struct Expected {
            int status;
            std::string body;
            // Passed to next(): an answer to HEAD declares a length but carries no body, and
            // taking that many bytes off the stream would eat into the 404 that follows.
            bool head = false;
        };
        const Expected expected[] = {{200, "item 1\n"},
                                     {200, "", true},
                                     {404, "not found\n"},
                                     {200, "GET /echo abc\n"},
                                     {200, "item 2\n"}};
        for (const Expected& e : expected) {
            SCOPED_TRACE(e.body);
            const auto a = c.next(e.head);
            ASSERT_TRUE(a);
            EXPECT_EQ(a->status, e.status);
            EXPECT_EQ(a->body, e.body);
            if (e.head) {
                // "hello" and its newline make 6 bytes: HEAD states the length that GET would have
                // sent.
                EXPECT_EQ(a->field("Content-Length"), "6");
            }
        }
        EXPECT_TRUE(c.closedWithin(20s));
    }
}

// A Host is served when its name is a loopback one or among hostNames, letter case aside, and its
// port is either left out or the server's own. Anything else gets 421.
TEST_F(HttpServerTest, OnlyTheServicesOwnHostNamesAreServed) {
    ServerSettings settings;
    // An IPv6 name stands in brackets, as it does in a Host field, where they part the address's
    // own colons from the one before the port.
    settings.hostNames = {"lyrics.lan", "[fd00::5]"};
    start(settings);
    const std::string p = std::to_string(port());
    // Only written into a Host field, so it does not matter whether something listens there.
    const std::string other = std::to_string(port() + 1);
    struct Row {
        std::string host;
        int status;
    };
    // The refused rows come close to the accepted ones, so a comparison by prefix or suffix would
    // let some through: with port 4000, "localhost:40000" begins with a good value, and
    // "127.0.0.1.evil.example" begins with a good name. An address without brackets, a port with
    // no name and an empty field are refused too.
    const Row rows[] = {
        {"127.0.0.1:" + p, 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},
        {"127.0.0.1", 200},
        {"lyrics.lan:" + p, 200},
        {"LYRICS.LAN", 200},
        {"[fd00::5]:" + p, 200},
        {"127.0.0.1:" + other, 421},
        {"evil.example:" + p, 421},
        {"evil.example", 421},
        {"127.0.0.1.evil.example:" + p, 421},
        {"lyrics.lan.evil:" + p, 421},
        {"localhost:" + p + "0", 421},
        {"::1:" + p, 421},
        {":" + p, 421},
        {"", 421},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.host);
        const auto a = test::rawExchange(port(), "GET /hello HTTP/1.1\r\nHost: " + row.host +
                                                     "\r\nConnection: close\r\n\r\n");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, row.status);
        if (row.status != 200) {
            // The status alone would not show that the route's text stayed out of the refusal.
            EXPECT_EQ(a->body.find("hello"), std::string::npos);
        }
    }
}

// An exception from a handler becomes an answer on the same connection: std::bad_alloc gives 503
// with a Retry-After of one second, the std::runtime_error gives 500. The final /hello shows that
// the connection still works after three failures.
TEST_F(HttpServerTest, AFailingHandlerSpoilsOnlyItsOwnAnswer) {
    for (const bool onSocketThreads : routeThreads) {
        SCOPED_TRACE(onSocketThreads ? "answered on the socket threads"
                                     : "answered on handler threads");
        // The fixture's log runs on through both rounds, since start() does not clear it. This
        // mark lets each round look at its own lines only.
        const std::size_t logBefore = logged().size();
        start(onIoThreads(onSocketThreads));
        RawConnection c(port());
        struct Row {
            const char* target;
            int status;
            std::string retryAfter, type;
        };
        const std::string text = "text/plain; charset=utf-8";
        // The JSON type of the second row comes from the error shape the fixture sets for /json,
        // which therefore covers failures inside a handler as well as paths that are not found.
        const Row rows[] = {{"/no-memory", 503, "1", text},
                            {"/json/no-memory", 503, "1", "application/json"},
                            {"/fails", 500, "", text},
                            {"/hello", 200, "", text}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.target);
            ASSERT_TRUE(
                c.send("GET " + std::string(row.target) + " HTTP/1.1\r\n" + hostField() + "\r\n"));
            const auto a = c.next();
            ASSERT_TRUE(a) << "the connection went with the failure";
            EXPECT_EQ(a->status, row.status);
            EXPECT_EQ(a->field("Retry-After"), row.retryAfter);
            EXPECT_EQ(a->field("Content-Type"), row.type);
        }
        const std::vector<std::string> all = logged();
        const std::vector<std::string> log(all.begin() + static_cast<std::ptrdiff_t>(logBefore),
                                           all.end());
        // One line for each of the three failures and none for /hello. Each request is sent after
        // the previous answer has come, so the lines stand in the order of the rows: the first
        // names its target, the last carries the exception's text.
        ASSERT_EQ(log.size(), 3u);
        EXPECT_NE(log[0].find("/no-memory"), std::string::npos);
        EXPECT_NE(log[2].find("broken"), std::string::npos);
    }
}

// A Range field changes nothing: the status is 200 and not 206, the body is whole, and no
// Content-Range comes with it.
TEST_F(HttpServerTest, RangesGetTheWholeAnswer) {
    start();
    // Grows to 1500 ranges in one field, 9 + 1499 * 4 = 6005 characters. It has to stay within the
    // header limit, or the answer would be a 431 and the route would not be reached.
    std::string parts = "bytes=0-0";
    for (int i = 1; i < 1500; ++i)
        parts += ",0-0";
    for (const std::string& range : {std::string("bytes=0-9"), parts}) {
        SCOPED_TRACE(range.substr(0, 20));
        const auto a =
            test::rawExchange(port(), test::getRequest("/big", "Range: " + range + "\r\n"));
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_EQ(a->body, bigBody);
        EXPECT_EQ(a->field("Content-Range"), "");
    }
}

// For OPTIONS and POST the head decides the answer, and the body is not handed to the route.
// Errors take the JSON shape below /json and plain text elsewhere.
TEST_F(HttpServerTest, OtherMethodsAreAnsweredOnTheirHeadAndErrorsInTheShapeOfTheirPath) {
    start();
    struct Row {
        std::string name, request;
        int status;
        std::string body, type;
    };
    const std::string host = hostField();
    const std::string json = "application/json", text = "text/plain; charset=utf-8";
    // The /json/take routes echo the body they are given, so "POST body: " with nothing after it
    // shows that the 100000 bytes were left out; a GET with such a body would get 413. The prefix
    // ends at a path boundary: /json and /json/missing get JSON errors, /jsonx a plain one.
    const Row rows[] = {
        {"a route of another method", "OPTIONS /json/take HTTP/1.1\r\n" + host + "\r\n", 200,
         "OPTIONS body: \n", text},
        {"its body never read, past the limit too",
         "POST /json/take HTTP/1.1\r\n" + host + "Content-Length: 100000\r\n\r\n" +
             std::string(100000, 'b'),
         200, "POST body: \n", text},
        {"a method no route takes there",
         "POST /json/missing HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc", 405,
         "{\"error\":\"method not allowed\"}\n", json},
        {"GET of a path that takes others", "GET /json/take HTTP/1.1\r\n" + host + "\r\n", 405,
         "{\"error\":\"method not allowed\"}\n", json},
        {"not found below the prefix", "GET /json/missing HTTP/1.1\r\n" + host + "\r\n", 404,
         "{\"error\":\"not found\"}\n", json},
        {"the prefix itself", "GET /json HTTP/1.1\r\n" + host + "\r\n", 404,
         "{\"error\":\"not found\"}\n", json},
        {"a path that only starts like it", "GET /jsonx HTTP/1.1\r\n" + host + "\r\n", 404,
         "not found\n", text},
        {"a refusal of the serving layer",
         "GET /json/x HTTP/1.1\r\n" + host + "X-Big: " + std::string(10000, 'a') + "\r\n\r\n", 431,
         "{\"error\":\"request header too large\"}\n", json},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto a = test::rawExchange(port(), r.request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, r.status);
        EXPECT_EQ(a->body, r.body);
        EXPECT_EQ(a->field("Content-Type"), r.type);
    }
    // Without a body the connection stays; with one it closes after the answer, its body
    // never read as the next request.
    RawConnection kept(port());
    ASSERT_TRUE(kept.send("OPTIONS /json/take HTTP/1.1\r\n" + host + "\r\n" +
                          "GET /hello HTTP/1.1\r\n" + host + "\r\n"));
    ASSERT_TRUE(kept.next());
    const auto second = kept.next();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body, "hello\n");
    RawConnection closed(port());
    // A complete request with a good Host, sent as the body of another. Were the server to go on
    // reading after its first answer, a second one saying "hello" would come back.
    const std::string inBody = "GET /hello HTTP/1.1\r\n" + host + "\r\n";
    ASSERT_TRUE(closed.send("POST /json/take HTTP/1.1\r\n" + host + "Content-Length: " +
                            std::to_string(inBody.size()) + "\r\n\r\n" + inBody));
    const auto first = closed.next();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->field("Connection"), "close");
    EXPECT_FALSE(closed.next(false, 5s)) << "the body was read as a request";
}

// A target in absolute form names its own host, which is checked in place of the Host field. The
// route then sees the path and query alone, as the /echo row shows.
TEST_F(HttpServerTest, TargetsAndHostFieldsAreTakenAsHttp11Wants) {
    start();
    const std::string self = "127.0.0.1:" + std::to_string(port());
    const std::string host = hostField();
    struct Row {
        std::string name, request;
        int status;
        std::string body; // empty: not compared
    };
    // The row without a Host field passes only because the target supplies the host. Two Host
    // fields are refused even when they agree, so there is no choosing between them. A bare host
    // means "/", which has no route here and so gives 404. The overlong lines still get the JSON
    // shape, so the path must be recognised from the part that was read.
    const Row rows[] = {
        {"an absolute-form target: its path",
         "GET http://" + self + "/item/7 HTTP/1.1\r\n" + host + "\r\n", 200, "item 7\n"},
        {"the scheme in capitals, the query kept",
         "GET HTTP://" + self + "/echo?x=1 HTTP/1.1\r\n" + host + "\r\n", 200, "GET /echo?x=1 \n"},
        {"no path: the root", "GET http://" + self + " HTTP/1.1\r\n" + host + "\r\n", 404, ""},
        {"its host, not the Host field, is checked",
         "GET http://evil.example/hello HTTP/1.1\r\n" + host + "\r\n", 421, ""},
        {"a Host field it overrides",
         "GET http://" + self + "/hello HTTP/1.1\r\nHost: evil.example\r\n\r\n", 200, "hello\n"},
        {"no Host field beside it", "GET http://" + self + "/hello HTTP/1.1\r\n\r\n", 200,
         "hello\n"},
        {"user information", "GET http://u@" + self + "/hello HTTP/1.1\r\n" + host + "\r\n", 400,
         ""},
        {"two Host fields, the same", "GET /hello HTTP/1.1\r\n" + host + host + "\r\n", 400, ""},
        {"two Host fields, ours first",
         "GET /hello HTTP/1.1\r\n" + host + "Host: evil.example\r\n\r\n", 400, ""},
        {"a request line past the limit, in the shape of its path",
         "GET /json/x?q=" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414,
         "{\"error\":\"request line too long\"}\n"},
        {"the same in the absolute form",
         "GET http://" + self + "/json/x?q=" + std::string(10000, 'a') + " HTTP/1.1\r\n" + host +
             "\r\n",
         414, "{\"error\":\"request line too long\"}\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const auto a = test::rawExchange(port(), r.request);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, r.status);
        if (!r.body.empty()) {
            EXPECT_EQ(a->body, r.body);
        }
    }
}

// Parsing only, with no server started. The value may follow as the next argument or after "=",
// and repeated options add up in the order given.
TEST(HostNameOption, RepeatsAndRefusesWhatCannotBeAName) {
    const CommandLine ok = parseCommandLine({"--host-name", "lyrics.lan", "--host-name=[fd00::5]"});
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.options.hostNames, (std::vector<std::string>{"lyrics.lan", "[fd00::5]"}));
    // The option takes a name alone, so "lyrics.lan:80" is refused, while the colons of
    // "[fd00::5]" above pass because they are inside brackets.
    for (const char* bad : {"", "lyrics.lan:80", "a b", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(parseCommandLine({"--host-name", bad}).error, "");
    }
}

} // namespace
} // namespace yuesheng::service::http
