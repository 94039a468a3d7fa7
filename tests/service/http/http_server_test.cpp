// The serving layer against real sockets on 127.0.0.1, with routes of the test's own.

#include "http/http_server.h"
#include "service/service_options.h"

#include "support/http_raw_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <sys/resource.h>
#include <thread>

namespace yuesheng::service::http {
namespace {

using namespace std::chrono_literals;
using test::FloodOutcome;
using test::RawConnection;

const std::string bigBody(10000, 'x');

class HttpServerTest : public ::testing::Test {
  protected:
    void start(ServerSettings settings = {}) {
        Routes routes;
        routes.get("/hello", [](const Request&) { return Response::text(200, "hello"); });
        routes.get("/echo", [](const Request& r) {
            return Response::text(200, r.method + " " + r.target + " " + r.body);
        });
        routes.get(R"(/item/(\d+))",
                   [](const Request& r) { return Response::text(200, "item " + r.matches[1]); });
        routes.get("/big", [](const Request&) {
            Response r;
            r.body = bigBody;
            return r;
        });
        routes.get("/no-memory", [](const Request&) -> Response { throw std::bad_alloc(); });
        routes.get("/fails",
                   [](const Request&) -> Response { throw std::runtime_error("broken"); });
        m_server = std::make_unique<HttpServer>(std::move(routes), std::move(settings),
                                                [this](const std::string& line) {
                                                    std::lock_guard lock(m_mutex);
                                                    m_log.push_back(line);
                                                });
        m_port = m_server->listen("127.0.0.1", 0);
        ASSERT_GT(m_port, 0);
    }
    int port() const { return m_port; }
    std::string hostField() const { return "Host: 127.0.0.1:" + std::to_string(m_port) + "\r\n"; }
    std::vector<std::string> logged() {
        std::lock_guard lock(m_mutex);
        return m_log;
    }
    HttpServer& server() { return *m_server; }

  private:
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::unique_ptr<HttpServer> m_server;
    int m_port = 0;
};

std::string manyFields(std::size_t n) {
    std::string fields;
    for (std::size_t i = 0; i < n; ++i)
        fields += "X-Filler-" + std::to_string(i) + ": x\r\n";
    return fields;
}

TEST_F(HttpServerTest, RequestsPastALimitAreRefused) {
    start();
    const ServerSettings limits;
    struct Row {
        const char* name;
        std::string request;
        int status;
    };
    const Row rows[] = {
        {"request line past the header limit",
         "GET /hello?" + std::string(limits.maxHeaderBytes, 'a') + " HTTP/1.1\r\n" + hostField() +
             "\r\n",
         414},
        {"one field past the header limit",
         "GET /hello HTTP/1.1\r\n" + hostField() +
             "X-Big: " + std::string(limits.maxHeaderBytes, 'a') + "\r\n\r\n",
         431},
        // Host is a field too.
        {"fields at the count limit",
         "GET /hello HTTP/1.1\r\n" + hostField() + manyFields(limits.maxHeaders - 1) + "\r\n", 200},
        {"one field past the count limit",
         "GET /hello HTTP/1.1\r\n" + hostField() + manyFields(limits.maxHeaders) + "\r\n", 431},
        {"body at the limit",
         "GET /echo HTTP/1.1\r\n" + hostField() +
             "Content-Length: " + std::to_string(limits.maxBodyBytes) + "\r\n\r\n" +
             std::string(limits.maxBodyBytes, 'b'),
         200},
        {"body past the limit, declared",
         "GET /echo HTTP/1.1\r\n" + hostField() +
             "Content-Length: " + std::to_string(limits.maxBodyBytes + 1) + "\r\n\r\n",
         413},
        {"body past the limit, chunked",
         "GET /echo HTTP/1.1\r\n" + hostField() + "Transfer-Encoding: chunked\r\n\r\n3000\r\n" +
             std::string(0x3000, 'b') + "\r\n0\r\n\r\n",
         413},
        {"not HTTP", "HELLO THERE\r\n\r\n", 400},
        {"a method other than GET or HEAD",
         "POST /echo HTTP/1.1\r\n" + hostField() + "Content-Length: 100000\r\n\r\n", 405},
        {"no Host in HTTP/1.1", "GET /hello HTTP/1.1\r\n\r\n", 400},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(test::rawStatus(port(), row.request), row.status);
    }
    EXPECT_EQ(test::rawStatus(port(), test::getRequest("/hello")), 200) << "still serving";
}

TEST_F(HttpServerTest, AHugeLineOrHeaderIsRefusedAsSoonAsItPassesTheLimit) {
    start();
    constexpr std::size_t total = 200u << 20;
    struct Row {
        const char* name;
        std::string start, filler;
        int status;
    };
    const Row rows[] = {
        {"a request line with no end", "GET /hello?q=", std::string(65536, 'a'), 414},
        {"short header lines without end", "GET /hello HTTP/1.1\r\n" + hostField(),
         [] {
             std::string lines;
             while (lines.size() < 65536)
                 lines += "X-A: b\r\n";
             return lines;
         }(),
         431},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const FloodOutcome out = test::flood(port(), row.start, row.filler, total);
        EXPECT_LT(out.peakGrowth, 20u << 20);
        EXPECT_LT(out.sent, total) << "the whole request was read before the answer";
        ASSERT_GE(out.answer.size(), 12u) << "no answer after " << out.sent << " bytes";
        EXPECT_EQ(std::atoi(out.answer.c_str() + 9), row.status);
    }
}

// Sends a byte at a time until the server ends the connection; answers the bytes sent,
// or nullopt when it was still open after the bound.
std::optional<std::size_t> trickleUntilClosed(RawConnection& c, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!c.send("a"))
            return sent;
        ++sent;
        if (c.closedWithin(50ms))
            return sent;
    }
    return std::nullopt;
}

TEST_F(HttpServerTest, ARequestMustArriveWholeWithinItsDeadline) {
    ServerSettings settings;
    settings.requestTimeout = 500ms;
    start(settings);
    {
        SCOPED_TRACE("trickling a header field, a byte every 50 ms");
        RawConnection c(port());
        ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n" + hostField() + "X-Slow: "));
        // An idle timeout would never fire: a byte comes far more often than 500 ms.
        EXPECT_TRUE(trickleUntilClosed(c, 20s));
    }
    {
        SCOPED_TRACE("silent after connecting");
        RawConnection c(port());
        EXPECT_TRUE(c.closedWithin(20s));
    }
    {
        SCOPED_TRACE("silent after an answer");
        RawConnection c(port());
        ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n" + hostField() + "\r\n"));
        const auto a = c.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_TRUE(c.closedWithin(20s));
    }
}

// Raises the soft descriptor limit to the hard one; answers the soft limit now.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

TEST_F(HttpServerTest, SlowAndSilentCrowdsLeaveANormalQueryAnswered) {
    constexpr std::size_t silent = 1000, slow = 300;
    // Both ends of every connection are in this process.
    if (raiseDescriptorLimit() < 2 * (silent + slow) + 200)
        GTEST_SKIP() << "too few descriptors for the crowd";
    ServerSettings settings;
    // Far past the test: only serving them all at once lets the query through.
    settings.requestTimeout = 300s;
    start(settings);
    ASSERT_GE(server().connectionCap(), silent + slow + 10);

    std::vector<std::unique_ptr<RawConnection>> crowd;
    for (std::size_t i = 0; i < silent + slow; ++i) {
        crowd.push_back(std::make_unique<RawConnection>(port()));
        ASSERT_TRUE(crowd.back()->connected()) << i;
    }
    for (std::size_t i = silent; i < crowd.size(); ++i)
        ASSERT_TRUE(crowd[i]->send("GET /hello HTTP/1.1\r\n" + hostField() + "X-Slow: "));
    std::atomic<bool> done{false};
    std::thread trickle([&] {
        while (!done)
            for (std::size_t i = silent; i < crowd.size() && !done; ++i) {
                crowd[i]->send("a");
                std::this_thread::sleep_for(1ms); // each slow client: a byte every 300 ms
            }
    });
    for (int i = 0; i < 20; ++i) {
        SCOPED_TRACE(i);
        const auto a = test::rawExchange(port(), test::getRequest("/item/" + std::to_string(i)));
        ASSERT_TRUE(a) << "no answer beside the crowd";
        EXPECT_EQ(a->body, "item " + std::to_string(i) + "\n");
    }
    done = true;
    trickle.join();
}

TEST_F(HttpServerTest, ConnectionsPastTheCapAreTurnedAway) {
    ServerSettings settings;
    settings.maxConnections = 8;
    start(settings);
    EXPECT_EQ(server().connectionCap(), 8u);
    std::vector<std::unique_ptr<RawConnection>> held;
    for (std::size_t i = 0; i < settings.maxConnections; ++i)
        held.push_back(std::make_unique<RawConnection>(port()));
    // The held ones were accepted first: the listen queue keeps the order.
    const auto refused = test::rawExchange(port(), test::getRequest("/hello"));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 503);
    held.clear();
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
        status = test::rawStatus(port(), test::getRequest("/hello"));
        if (status != 200)
            std::this_thread::sleep_for(50ms); // the server sees the closes on its own time
    }
    EXPECT_EQ(status, 200) << "served again once the held ones went";
}

TEST_F(HttpServerTest, PipelinedRequestsAreAllAnsweredInOrder) {
    start();
    RawConnection c(port());
    const std::string host = hostField();
    ASSERT_TRUE(c.send("GET /item/1 HTTP/1.1\r\n" + host + "\r\n" +  //
                       "HEAD /hello HTTP/1.1\r\n" + host + "\r\n" +  //
                       "GET /missing HTTP/1.1\r\n" + host + "\r\n" + //
                       "GET /echo HTTP/1.1\r\n" + host + "Content-Length: 3\r\n\r\nabc" +
                       "GET /item/2 HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n"));
    struct Expected {
        int status;
        std::string body;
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
            EXPECT_EQ(a->field("Content-Length"), "6");
        }
    }
    EXPECT_TRUE(c.closedWithin(20s));
}

TEST_F(HttpServerTest, OnlyTheServicesOwnHostNamesAreServed) {
    ServerSettings settings;
    settings.hostNames = {"lyrics.lan", "[fd00::5]"};
    start(settings);
    const std::string p = std::to_string(port());
    const std::string other = std::to_string(port() + 1);
    struct Row {
        std::string host;
        int status;
    };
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
            EXPECT_EQ(a->body.find("hello"), std::string::npos);
        }
    }
}

TEST_F(HttpServerTest, AFailingHandlerSpoilsOnlyItsOwnAnswer) {
    start();
    RawConnection c(port());
    struct Row {
        const char* target;
        int status;
    };
    const Row rows[] = {{"/no-memory", 503}, {"/fails", 500}, {"/hello", 200}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.target);
        ASSERT_TRUE(
            c.send("GET " + std::string(row.target) + " HTTP/1.1\r\n" + hostField() + "\r\n"));
        const auto a = c.next();
        ASSERT_TRUE(a) << "the connection went with the failure";
        EXPECT_EQ(a->status, row.status);
    }
    const auto log = logged();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_NE(log[0].find("/no-memory"), std::string::npos);
    EXPECT_NE(log[1].find("broken"), std::string::npos);
}

TEST_F(HttpServerTest, RangesGetTheWholeAnswer) {
    start();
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

TEST(HostNameOption, RepeatsAndRefusesWhatCannotBeAName) {
    const CommandLine ok = parseCommandLine({"--host-name", "lyrics.lan", "--host-name=[fd00::5]"});
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.options.hostNames, (std::vector<std::string>{"lyrics.lan", "[fd00::5]"}));
    for (const char* bad : {"", "lyrics.lan:80", "a b", "a/b"}) {
        SCOPED_TRACE(bad);
        EXPECT_NE(parseCommandLine({"--host-name", bad}).error, "");
    }
}

} // namespace
} // namespace yuesheng::service::http
