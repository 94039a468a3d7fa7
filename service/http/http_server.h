#pragma once
// The serving layer of yuesheng-service: reads requests within fixed limits, checks the
// Host, and hands each request to the routes on a pool of handler threads. The library
// that speaks HTTP stays inside the room's .cpp files (server_impl.h between them).
//
// The room http/ holds the server, the routes (routes.h), the Host check (host_check.h),
// the request target's forms (request_target.h) and the decoding of a query string
// (query_string.h). It uses core only and knows no store: a route is a function from a
// request to an answer.

#include "http/routes.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace yuesheng::service::http {

struct ServerSettings {
    /// Request line and header fields together; past it the request is refused (414 when
    /// the request line alone is longer, else 431) before more is read.
    std::size_t maxHeaderBytes = 8192;
    std::size_t maxHeaders = 64; ///< header fields; more get 431
    std::size_t maxBodyBytes = 8192;
    /// From the moment a request is awaited (a new connection, or the previous answer
    /// sent) to the end of its body; a connection that takes longer is closed.
    std::chrono::milliseconds requestTimeout{10000};
    /// An answer's client that takes no byte of it for this long is let go; one that
    /// takes them slowly gets the whole answer however long it lasts.
    std::chrono::milliseconds writeTimeout{10000};
    /// Open connections; a connection past it gets 503 at once. Never more than the
    /// descriptors the process may open allow.
    std::size_t maxConnections = 8192;
    std::size_t ioThreads = 2;       ///< threads that read and write the sockets
    std::size_t handlerThreads = 64; ///< threads that run the routes
    /// The routes run on the socket threads, with no hand-off to a handler thread and back
    /// (handlerThreads unused): only for routes that never wait on the network, since a
    /// route holds the other connections of its thread while it runs.
    bool answerOnIoThreads = false;
    /// Served Host names besides 127.0.0.1, localhost and [::1] (each at the port).
    std::vector<std::string> hostNames;
};

class HttpServer {
  public:
    /// log receives one line per problem (default: none).
    explicit HttpServer(Routes routes, ServerSettings settings = {},
                        std::function<void(const std::string&)> log = {});
    ~HttpServer(); ///< stops
    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    /// Binds address:port (port 0: a free one) and serves on threads of its own; answers
    /// the port, or 0 when it cannot bind. Call once. The address itself is served as a
    /// Host name too, unless it is a wildcard.
    int listen(const std::string& address, int port);
    /// Stops serving; connections are closed. From any thread; repeatable.
    void stop();
    /// Blocks until stop() has run.
    void wait();

    int port() const;
    /// The cap on connections in force: the setting, lowered to fit RLIMIT_NOFILE.
    std::size_t connectionCap() const;

    struct Impl; ///< the library's side, in http_server.cpp

  private:
    std::unique_ptr<Impl> m_impl;
};

} // namespace yuesheng::service::http
