#pragma once
// A real HTTP server on 127.0.0.1 at a free port, running on its own thread for
// the life of the object. Register routes on server() before start().

#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>

namespace yuesheng::test {

class HttpFixture {
public:
    HttpFixture();
    ~HttpFixture();
    HttpFixture(const HttpFixture&) = delete;
    HttpFixture& operator=(const HttpFixture&) = delete;

    httplib::Server& server() { return m_server; }
    /// Binds to a free port of 127.0.0.1 and starts serving; returns once it listens.
    void start();
    int port() const { return m_port; }
    /// "127.0.0.1:port"
    std::string host() const;
    /// "http://127.0.0.1:port" followed by path.
    std::string url(const std::string& path) const;

private:
    httplib::Server m_server;
    std::thread m_thread;
    std::atomic<bool> m_loopEnded{false};
    int m_port = 0;
};

/// A port of 127.0.0.1 on which nothing listens (bound once, then released).
int refusedPort();

} // namespace yuesheng::test

namespace yuesheng::service {

/// Drops the request's Accept-Encoding, so that httplib sends the answer uncompressed:
/// it would pick Brotli at its slowest setting for any client that offers it (browsers
/// do), several milliseconds per page, and it holds back a chunked page until its end.
/// Call it from a pre-routing handler: httplib's Request there is its own, not const.
void answerUncompressed(const httplib::Request& req);

} // namespace yuesheng::service
