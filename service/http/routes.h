#pragma once
// The table from request paths to handlers, shared by every route of the service.

#include "http/request.h"

#include <regex>
#include <string>
#include <vector>

namespace yuesheng::service::http {

class Routes {
  public:
    /// Serves GET (and HEAD, with the same head and no body) for the paths that the
    /// pattern, an ECMAScript regular expression, matches as a whole. Its groups reach the
    /// handler in Request::matches. The first route added that matches wins.
    void get(const std::string& pattern, Handler handler);

    /// The answer of the route that matches request.path (its matches filled in), or 404.
    /// Exceptions of the handler pass through.
    Response answer(Request& request) const;

  private:
    struct Route {
        std::regex pattern;
        Handler handler;
    };
    std::vector<Route> m_routes;
};

} // namespace yuesheng::service::http
