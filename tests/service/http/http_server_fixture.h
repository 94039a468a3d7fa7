/*
 * Runs an HttpServer inside the test process and gives it routes that each bring out one
 * behaviour: plain and echoed text, bodies of two sizes, exceptions, methods other than GET, and
 * JSON errors below a prefix. A test calls start() first, because port(), hostField() and server()
 * depend on what it sets. Log lines come in through a callback and are read back as a copy, both
 * under one mutex.
 */
#pragma once
// The serving layer on a free port of 127.0.0.1 with routes of the test's own, for its
// tests over real sockets.

#include "http/http_server.h"

#include "support/http_raw_client.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace yuesheng::service::http {

inline const std::string bigBody(10000, 'x');
// Past what the two ends' socket buffers hold together, so that a reader's pace shows.
inline constexpr std::size_t largeBodyBytes = 24u << 20;

class HttpServerTest : public ::testing::Test {
  protected:
    // May be called again in a test: the new server replaces the old one and the port changes,
    // while the log is kept.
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
        routes.get("/large", [](const Request&) {
            Response r;
            r.body.assign(largeBodyBytes, 'l');
            return r;
        });
        for (const char* path : {"/no-memory", "/json/no-memory"})
            routes.get(path, [](const Request&) -> Response { throw std::bad_alloc(); });
        routes.get("/fails",
                   [](const Request&) -> Response { throw std::runtime_error("broken"); });
        for (const char* method : {"OPTIONS", "POST"})
            routes.add(method, "/json/take", [](const Request& r) {
                return Response::text(200, r.method + " body: " + r.body);
            });
        // Response::text ends the body with a newline, so the tests expect one after the closing
        // brace.
        routes.errors("/json", [](int status, std::string_view why) {
            Response r = Response::text(status, "{\"error\":\"" + std::string(why) + "\"}");
            r.contentType = "application/json";
            return r;
        });
        m_server = std::make_unique<HttpServer>(std::move(routes), std::move(settings),
                                                [this](const std::string& line) {
                                                    std::lock_guard lock(m_mutex);
                                                    m_log.push_back(line);
                                                });
        // Port 0 lets the system choose a free one; the result is the port really bound.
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
    // Declared before m_server, so destroyed after it: the server's log callback uses both the
    // mutex and the log.
    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::unique_ptr<HttpServer> m_server;
    int m_port = 0;
};

// Distinct names at about 15 bytes a field, so that the count limit is reached before the byte
// limit.
inline std::string manyFields(std::size_t n) {
    std::string fields;
    for (std::size_t i = 0; i < n; ++i)
        fields += "X-Filler-" + std::to_string(i) + ": x\r\n";
    return fields;
}

} // namespace yuesheng::service::http
