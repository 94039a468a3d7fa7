/*
 * Keeps routes and error shapes in the order they were added and answers a request by walking
 * through them. Nothing here locks, so the table must be complete before several threads call
 * answer().
 */
#include "http/routes.h"

#include "core/gbk.h"

namespace yuesheng::service::http {

namespace {

bool servesMethod(const std::string& routeMethod, std::string_view method) {
    return routeMethod == method || (routeMethod == "GET" && method == "HEAD");
}

} // namespace

// The view points into this request's headers and lasts only as long as they are unchanged.
std::string_view Request::header(std::string_view name) const {
    for (const auto& [field, value] : headers)
        if (equalsAsciiFolded(field, name))
            return value;
    return {};
}

Response Response::text(int status, std::string_view line) {
    Response r;
    r.status = status;
    r.body.reserve(line.size() + 1);
    r.body.append(line).push_back('\n');
    return r;
}

void Routes::get(const std::string& pattern, Handler handler) {
    add("GET", pattern, std::move(handler));
}

// A malformed pattern throws std::regex_error here, when the route is added, not when a request
// comes.
void Routes::add(const std::string& method, const std::string& pattern, Handler handler) {
    m_routes.push_back({method, std::regex(pattern, std::regex::ECMAScript), std::move(handler)});
}

void Routes::errors(const std::string& prefix, ErrorAnswer answer) {
    m_errors.push_back({prefix, std::move(answer)});
}

bool Routes::serves(std::string_view method, std::string_view path) const {
    for (const Route& route : m_routes)
        if (servesMethod(route.method, method) &&
            std::regex_match(path.begin(), path.end(), route.pattern))
            return true;
    return false;
}

Response Routes::answer(Request& request) const {
    std::string allowed;
    for (const Route& route : m_routes) {
        std::smatch m;
        if (!std::regex_match(request.path, m, route.pattern))
            continue;
        // The path fits but the method does not: the method is noted and the search goes on, as a
        // later route may serve it. A PUT on a path with GET and POST routes ends with "GET, HEAD,
        // POST".
        if (!servesMethod(route.method, request.method)) {
            allowed += (allowed.empty() ? "" : ", ") + route.method +
                       (route.method == "GET" ? ", HEAD" : "");
            continue;
        }
        // The groups are copied as strings; an optional group that took no part becomes an empty
        // one, so the indexes stay those of the pattern.
        request.matches.assign(m.begin(), m.end());
        return route.handler(request);
    }
    if (allowed.empty())
        return error(request.path, 404, "not found");
    Response r = error(request.path, 405, "method not allowed");
    r.headers.emplace_back("Allow", allowed);
    return r;
}

Response Routes::error(std::string_view path, int status, std::string_view why) const {
    // The first fitting prefix wins, so "/api/x" must be added before "/api" to have a shape of
    // its own.
    for (const Errors& e : m_errors)
        if (path.starts_with(e.prefix) &&
            (path.size() == e.prefix.size() || path[e.prefix.size()] == '/'))
            return e.answer(status, why);
    return Response::text(status, why);
}

} // namespace yuesheng::service::http
