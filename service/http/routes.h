#pragma once
// The table from request paths to handlers, shared by every route of the service, and the
// shape of the serving layer's own error answers under a path.

#include "http/request.h"

#include <regex>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service::http {

/// The answer to an error of the serving layer (status and a line saying why) on a path:
/// e.g. JSON under /api. Runs on the serving layer's threads; must not throw.
using ErrorAnswer = std::function<Response(int status, std::string_view why)>;

class Routes {
  public:
    /// Serves GET (and HEAD, with the same head and no body) for the paths that the
    /// pattern, an ECMAScript regular expression, matches as a whole. Its groups reach the
    /// handler in Request::matches. The first route added that matches wins.
    void get(const std::string& pattern, Handler handler);
    /// Serves another method (OPTIONS, POST, ...) for the paths the pattern matches. Such
    /// a request is answered on its head alone: the service takes no uploads, so a body is
    /// never read (Request::body stays empty) and the connection closes after the answer.
    void add(const std::string& method, const std::string& pattern, Handler handler);
    /// The serving layer's errors on prefix and the paths below it ("/api": "/api",
    /// "/api/x", not "/apix") are answered so; elsewhere as a line of text.
    void errors(const std::string& prefix, ErrorAnswer answer);

    /// Whether a route serves method for path (GET routes serve HEAD too).
    bool serves(std::string_view method, std::string_view path) const;
    /// The answer of the first route that matches request.path and its method (its matches
    /// filled in); 405 (with Allow) when only routes of other methods match, else 404.
    /// Exceptions of the handler pass through.
    Response answer(Request& request) const;
    /// An error answer for path, as errors() gave it.
    Response error(std::string_view path, int status, std::string_view why) const;

  private:
    struct Route {
        std::string method;
        std::regex pattern;
        Handler handler;
    };
    struct Errors {
        std::string prefix;
        ErrorAnswer answer;
    };
    std::vector<Route> m_routes;
    std::vector<Errors> m_errors;
};

} // namespace yuesheng::service::http
