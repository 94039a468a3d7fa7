#pragma once
// One HTTP request and its answer as the routes see them: plain values, with nothing of
// the library that reads and writes them.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace yuesheng::service::http {

struct Request {
    std::string method; ///< "GET", "HEAD", or another that a route serves (Routes::add)
    std::string target; ///< as sent: "/lyric.so?query=%E6%9C%88"
    std::string path;   ///< the target up to its '?', not decoded
    std::string host;   ///< the Host field as sent, already checked against the served names
    std::vector<std::pair<std::string, std::string>> headers; ///< in the order sent
    std::string body; ///< empty for a method other than GET and HEAD: never read
    /// The groups of the route's pattern; [0] is the whole path.
    std::vector<std::string> matches;

    /// The first field of that name (ASCII case ignored), or empty.
    std::string_view header(std::string_view name) const;
};

struct Response {
    int status = 200;
    std::string contentType = "text/plain; charset=utf-8";
    std::vector<std::pair<std::string, std::string>> headers; ///< besides type and length
    std::string body;

    /// A plain-text answer: line and a newline.
    static Response text(int status, std::string_view line);
};

/// Runs on one of the serving layer's handler threads, several at once. An exception
/// becomes a 500 answer (503 for std::bad_alloc); the connection stays served.
using Handler = std::function<Response(const Request&)>;

} // namespace yuesheng::service::http
