// The serving layer against real sockets on 127.0.0.1: its limits, deadlines and crowds.

#include "http_server_fixture.h"

#include <atomic>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <thread>

namespace yuesheng::service::http {
namespace {

using namespace std::chrono_literals;
using test::FloodOutcome;
using test::RawConnection;

TEST_F(HttpServerTest, RequestsPastALimitAreRefused) {
    start();
    // The same defaults that start() has just used, so the rows built from them move along when a
    // limit is changed.
    const ServerSettings limits;
    struct Row {
        const char* name;
        std::string request;
        int status;
    };
    // Host counts as a field, so maxHeaders - 1 fillers make exactly the limit and one more passes
    // it. The chunked body declares no total and has to be counted as it arrives; its 0x3000 =
    // 12288 bytes are fixed here and must stay above maxBodyBytes. The declared oversize body and
    // the POST send no body at all, so their answers must come from the head alone.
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

// Neither request ever ends, so an answer can only come from refusing in the middle of reading.
// Growth must stay under 20 MiB while 200 MiB are on offer, which leaves no room for storing the
// input first.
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
             // Each line is 8 bytes, so 8192 of them fill exactly 65536 and every repeat of the
             // filler begins on a fresh line. No line is long by itself; only their sum passes the
             // limit.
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
        // "HTTP/1.1 " takes 9 characters, so the status begins at offset 9, and the 12 bytes
        // asserted above reach to its last digit.
        EXPECT_EQ(std::atoi(out.answer.c_str() + 9), row.status);
    }
}

// Sends a byte at a time until the server ends the connection; answers the bytes sent,
// or nullopt when it was still open after the bound.
std::optional<std::size_t> trickleUntilClosed(RawConnection& c, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t sent = 0;
    while (std::chrono::steady_clock::now() < deadline) {
        // A send can still succeed just after the other end has closed, so a failed one is only
        // the second sign of the end, beside closedWithin() below.
        if (!c.send("a"))
            return sent;
        ++sent;
        // Also sets the pace: while the connection stays open, this wait puts about 50 ms between
        // bytes.
        if (c.closedWithin(50ms))
            return sent;
    }
    return std::nullopt;
}

// One deadline covers three states: a header still coming in, a new connection with nothing sent,
// and a kept connection between requests. The 20 s bounds are slack for a busy machine, not the
// time expected.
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
        // Does not ask for a close, so the one awaited below has to come from the deadline.
        ASSERT_TRUE(c.send("GET /hello HTTP/1.1\r\n" + hostField() + "\r\n"));
        const auto a = c.next();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200);
        EXPECT_TRUE(c.closedWithin(20s));
    }
}

// Reads what comes on c, at most perRead bytes each pause, until the connection ends or the
// bound passes; answers the bytes read.
std::size_t readPaced(RawConnection& c, std::size_t perRead, std::chrono::milliseconds pause,
                      std::chrono::seconds bound) {
    const auto until = std::chrono::steady_clock::now() + bound;
    std::vector<char> buffer(perRead);
    std::size_t total = 0;
    while (std::chrono::steady_clock::now() < until) {
        pollfd p{c.fd(), POLLIN, 0};
        // Waits a second at most, so that the overall bound is looked at again even when nothing
        // arrives.
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::recv(c.fd(), buffer.data(), buffer.size(), 0);
        // Zero is the other end's close and a negative value an error such as a reset. Either way
        // the bytes read so far are the result.
        if (n <= 0)
            break;
        total += static_cast<std::size_t>(n);
        std::this_thread::sleep_for(pause);
    }
    return total;
}

// The write deadline must apply to a lack of progress and not to the answer as a whole: a slow but
// steady reader outlives it many times over, while one that takes nothing is cut off.
TEST_F(HttpServerTest, ASlowReaderGetsTheWholeAnswerAndAStalledOneIsCutOff) {
    ServerSettings settings;
    settings.writeTimeout = 500ms;
    start(settings);
    const auto connectSmall = [&] {
        auto c = std::make_unique<RawConnection>(port());
        // A small receive buffer makes the server's writes wait for this reader; with a large one
        // the system could take in much of the answer unread.
        const int small = 256 << 10;
        ::setsockopt(c->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        EXPECT_TRUE(c->send("GET /large HTTP/1.1\r\n" + hostField() + "Connection: close\r\n\r\n"));
        return c;
    };
    {
        SCOPED_TRACE("about 5 MB/s: the answer takes far longer than the deadline");
        const auto c = connectSmall();
        const auto began = std::chrono::steady_clock::now();
        // At most 256 KiB every 50 ms: the 24 MiB body needs at least 96 reads, about 4.8 s,
        // against a deadline of 0.5 s.
        const std::size_t got = readPaced(*c, 256 << 10, 50ms, 60s);
        // Greater and not equal, because the count includes the header in front of the body.
        EXPECT_GT(got, largeBodyBytes) << "cut off after " << got << " bytes";
        // Without this check, an answer finished within the deadline would pass and prove nothing.
        EXPECT_GT(std::chrono::steady_clock::now() - began, 4 * settings.writeTimeout);
    }
    {
        SCOPED_TRACE("a reader that stops taking bytes");
        const auto c = connectSmall();
        // Reads nothing for 3 s, six deadlines long. What can be read afterwards is only what the
        // buffers took in before the cut, so it must fall short of the body.
        std::this_thread::sleep_for(6 * settings.writeTimeout);
        EXPECT_LT(readPaced(*c, 1 << 20, 0ms, 60s), largeBodyBytes);
    }
}

// Raises the soft descriptor limit to the hard one; answers the soft limit now.
rlim_t raiseDescriptorLimit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    // A process may raise its soft limit as far as the hard one without privileges. The limit is
    // read again afterwards, so the result is the one in force even if raising it failed.
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

TEST_F(HttpServerTest, SlowAndSilentCrowdsLeaveANormalQueryAnswered) {
    // 1300 connections with two ends each take 2600 descriptors; the check below adds 200 for
    // everything else the process has open.
    constexpr std::size_t silent = 1000, slow = 300;
    // Both ends of every connection are in this process.
    if (raiseDescriptorLimit() < 2 * (silent + slow) + 200)
        GTEST_SKIP() << "too few descriptors for the crowd";
    ServerSettings settings;
    // Far past the test: only serving them all at once lets the query through.
    settings.requestTimeout = 300s;
    start(settings);
    // With a lower cap part of the crowd would be turned away, and the queries would face fewer
    // connections than intended. The 10 leave room for the queries themselves.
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
        // The inner loop tests done as well, so that join() need not wait for a whole round of 300
        // sends. The main thread leaves crowd alone while this one runs, so no lock is needed.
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
    // Joined before crowd goes out of scope, since the thread uses it by reference.
    trickle.join();
}

// A connection past the cap still gets an answer, a 503, and its place is usable again once others
// have closed.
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
    // Destroys the client ends, which frees their places only when the server notices; hence the
    // retries below, with up to 200 pauses of 50 ms, 10 s in all.
    held.clear();
    int status = 0;
    for (int attempt = 0; attempt < 200 && status != 200; ++attempt) {
        status = test::rawStatus(port(), test::getRequest("/hello"));
        if (status != 200)
            std::this_thread::sleep_for(50ms); // the server sees the closes on its own time
    }
    EXPECT_EQ(status, 200) << "served again once the held ones went";
}

} // namespace
} // namespace yuesheng::service::http
