#pragma once
// The routes of yuesheng-service: the search page, the folder's LRC files and the
// upstream's, answered from the index and the upstream client.
//
// The program's own part of service/, beside main.cpp and its options
// (service_options.h): the one place that knows every room and ties them together.

#include "folder/lyric_index.h"
#include "http/http_server.h"
#include "service/service_options.h"
#include "store/log.h"

#include <functional>
#include <memory>
#include <string>

namespace yuesheng::service {

class ApiRoutes;
class DumpStore;
class Upstream;

class LyricService {
  public:
    static constexpr std::size_t maxQueryWords = 32;

    /// Indexes the folder now; with options.database, serves that dump after the folder
    /// (DumpError when it is no dump; when no index of it can be kept, the folder alone,
    /// and a line saying so); with options.upstream, also asks that database after them.
    /// log receives one line per problem (default: stderr).
    explicit LyricService(const ServiceOptions& options,
                          std::function<void(const std::string&)> log = {});
    ~LyricService();
    LyricService(const LyricService&) = delete;
    LyricService& operator=(const LyricService&) = delete;

    /// Adds /, /lyric.so, /lrc/N.lrc and /lrclib/N.lrc. The routes must not outlive this.
    void addRoutes(http::Routes& routes);

    LyricIndex& index() { return m_index; }
    /// The dump of options.database, or null.
    DumpStore* dump() { return m_dump.get(); }

  private:
    http::Response answerSearch(const http::Request& req);
    http::Response answerLrc(const http::Request& req);
    http::Response answerUpstreamLrc(const http::Request& req);
    http::Response answerDumpLrc(const http::Request& req);
    http::Response answerApi(const http::Request& req);

    std::function<void(const std::string&)> m_log;
    LyricIndex m_index;
    std::unique_ptr<DumpStore> m_dump;
    std::unique_ptr<ApiRoutes> m_api;
    std::unique_ptr<Upstream> m_upstream;
};

/// The serving layer's settings for these options (the Host names they give).
http::ServerSettings serverSettings(const ServiceOptions& options);

} // namespace yuesheng::service
