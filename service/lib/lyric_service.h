#pragma once
// The HTTP side of yuesheng-service: its routes and limits on an httplib::Server.

#include "lib/lyric_index.h"
#include "lib/service_options.h"

#include <httplib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

namespace yuesheng::service {

class ApiRoutes;
class DumpStore;
class Upstream;

/// Drops the request's Accept-Encoding, so that httplib sends the answer uncompressed:
/// it would pick Brotli at its slowest setting for any client that offers it (browsers
/// do), several milliseconds per page, and it holds back a chunked page until its end.
/// Call it from a pre-routing handler: httplib's Request there is its own, not const.
void answerUncompressed(const httplib::Request& req);

class LyricService {
  public:
    /// Request limits.
    static constexpr std::size_t maxHeaders = 64;
    static constexpr std::size_t maxBodyBytes = 8192;
    static constexpr std::size_t maxQueryWords = 32;
    /// Connections served at once (each holds a thread while open).
    static constexpr std::size_t workerThreads = 256;

    /// Indexes the folder now; with options.database, serves that dump after the folder
    /// (DumpError when it cannot); with options.upstream, also asks that database after
    /// them. log receives one line per problem (default: stderr).
    explicit LyricService(const ServiceOptions& options,
                          std::function<void(const std::string&)> log = {});
    ~LyricService();
    LyricService(const LyricService&) = delete;
    LyricService& operator=(const LyricService&) = delete;

    /// Routes and limits; the server must not be listening yet. It must not outlive this.
    void install(httplib::Server& server);
    /// Binds an installed server (port 0: any free port) with a listen queue long enough
    /// for many clients connecting at once; answers the port, or 0 when it cannot bind.
    int bind(httplib::Server& server, const std::string& address, int port);

    LyricIndex& index() { return m_index; }
    /// The dump of options.database, or null.
    DumpStore* dump() { return m_dump.get(); }

  private:
    void answerSearch(const httplib::Request& req, httplib::Response& res);
    void answerLrc(const httplib::Request& req, httplib::Response& res);
    void answerUpstreamLrc(const httplib::Request& req, httplib::Response& res);
    void answerDumpLrc(const httplib::Request& req, httplib::Response& res);
    void answerApi(const httplib::Request& req, httplib::Response& res);

    std::function<void(const std::string&)> m_log;
    LyricIndex m_index;
    std::unique_ptr<DumpStore> m_dump;
    std::unique_ptr<ApiRoutes> m_api;
    std::unique_ptr<Upstream> m_upstream;
    std::atomic<int> m_listenSocket{-1};
};

} // namespace yuesheng::service
