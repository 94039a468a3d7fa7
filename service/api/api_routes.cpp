/*
 * Takes a request from its method and path to an answer. The method is judged first; reads then go
 * by path to a lookup over the stores, which gets its parameters already parsed. Whatever branch
 * made the answer, the cross-origin headers are added at the one common exit. Stores and origins
 * are set at construction and only read afterwards.
 */
#include "api/api_routes.h"

#include "api/api_parameters.h"

#include "core/gbk.h"

#include <cctype>
#include <charconv>

namespace yuesheng::service {

namespace {

std::string_view pathOf(std::string_view target) {
    // Without a "?" or "#" the search gives npos, and substr then keeps the whole target.
    return target.substr(0, target.find_first_of("?#"));
}

} // namespace

ApiRoutes::ApiRoutes(std::vector<ApiStore> stores, std::vector<std::string> allowedOrigins)
    : m_stores(std::move(stores)) {
    for (const std::string& o : allowedOrigins) {
        m_allowedOrigins.push_back(asciiLowerBytes(o));
        // One "*" anywhere in the list is enough, and answers then carry no Vary field.
        m_anyOrigin = m_anyOrigin || o == "*";
    }
}

ApiAnswer ApiRoutes::answer(const ApiRequest& request) const {
    ApiAnswer a;
    const std::string_view path = pathOf(request.target);
    if (request.method == "GET" || request.method == "HEAD") {
        // HEAD gets the same answer as GET, body included.
        a = read(request.target);
    } else if (request.method == "OPTIONS") {
        a = preflight(request);
    } else if (request.method == "POST" &&
               (path == "/api/publish" || path == "/api/request-challenge" ||
                path == "/api/flag")) {
        a = apiError(403, "ReadOnlyMirror",
                     "This service is a read-only mirror: publish and flag lyrics on the "
                     "public lyrics database itself");
    } else {
        a = apiError(405, "MethodNotAllowed", "Only GET, HEAD and OPTIONS are served here");
        a.headers.emplace_back("Allow", "GET, HEAD, OPTIONS");
    }
    // Every answer of an allowed origin can be read by its page, errors too. With a list
    // of origins the answer depends on the Origin field: a cache must keep them apart.
    if (const std::string allowed = allowedOrigin(request.origin); !allowed.empty())
        a.headers.emplace_back("Access-Control-Allow-Origin", allowed);
    if (!m_allowedOrigins.empty() && !m_anyOrigin)
        a.headers.emplace_back("Vary", "Origin");
    return a;
}

ApiAnswer ApiRoutes::read(std::string_view target) const {
    const std::string_view path = pathOf(target);
    const bool isSearch = path == "/api/search";
    if (isSearch || path == "/api/get" || path == "/api/get-cached") {
        auto parsed = apiParameters(target);
        if (const auto* p = std::get_if<ApiParameters>(&parsed))
            return isSearch ? search(*p) : get(*p);
        // The variant holds the ready 400 when it holds no parameters.
        return std::get<ApiAnswer>(std::move(parsed));
    }
    // "/api/get/" with nothing after it comes here too and ends as TrackNotFound, not as an
    // unknown route.
    constexpr std::string_view byId = "/api/get/";
    if (!path.starts_with(byId))
        return apiError(404, "NotFound", "No such route");
    const std::string_view digits = path.substr(byId.size());
    std::int64_t id = 0;
    // from_chars accepts a leading minus, so the first character must be a digit as well: "-5" is
    // refused there, "12a" by the end pointer, and a number past 64 bits by ec. The empty test has
    // to come before front().
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::isdigit(static_cast<unsigned char>(digits.front())))
        return apiTrackNotFound();
    return getById(id);
}

} // namespace yuesheng::service
