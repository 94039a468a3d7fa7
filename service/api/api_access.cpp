// Who may read the API's answers from a web page: the CORS preflight and the allowed
// origins; and the serving layer's own errors on /api paths.

#include "api/api_parameters.h"
#include "api/api_routes.h"

#include "core/gbk.h"

#include <algorithm>

namespace yuesheng::service {

namespace {

// The methods and request headers a page of an allowed origin may use: those of the
// public server's clients.
constexpr std::string_view allowedMethods = "GET, HEAD, POST, OPTIONS";
constexpr std::string_view allowedHeaders = "Content-Type, X-User-Agent, Lrclib-Client";
constexpr std::string_view preflightSeconds = "86400";

// The error names of the serving layer's own answers.
std::string_view errorName(int status) {
    switch (status) {
    case 400:
        return "BadRequest";
    case 404:
        return "NotFound";
    case 405:
        return "MethodNotAllowed";
    case 413:
        return "PayloadTooLarge";
    case 414:
        return "UriTooLong";
    case 421:
        return "MisdirectedRequest";
    case 431:
        return "HeaderFieldsTooLarge";
    case 503:
        return "ServerOverloaded";
    default:
        return "UnknownError";
    }
}

} // namespace

std::string ApiRoutes::allowedOrigin(std::string_view origin) const {
    if (origin.empty() || m_allowedOrigins.empty())
        return {};
    if (m_anyOrigin)
        return "*";
    const std::string folded = asciiLowerBytes(origin);
    if (std::find(m_allowedOrigins.begin(), m_allowedOrigins.end(), folded) ==
        m_allowedOrigins.end())
        return {};
    return std::string(origin);
}

ApiAnswer ApiRoutes::preflight(const ApiRequest& request) const {
    if (allowedOrigin(request.origin).empty())
        return apiError(403, "OriginNotAllowed",
                        "Pages of other origins may not read this service (see its "
                        "--allow-origin option)");
    ApiAnswer a{200, "", {}};
    a.headers.emplace_back("Access-Control-Allow-Methods", allowedMethods);
    a.headers.emplace_back("Access-Control-Allow-Headers", allowedHeaders);
    a.headers.emplace_back("Access-Control-Max-Age", preflightSeconds);
    if (request.privateNetwork)
        a.headers.emplace_back("Access-Control-Allow-Private-Network", "true");
    return a;
}

ApiAnswer ApiRoutes::error(int status, std::string_view why) {
    if (status == 503) {
        ApiAnswer a =
            apiError(503, errorName(status), "The server is busy, please retry in a moment");
        a.headers.emplace_back("Retry-After", "1");
        return a;
    }
    return apiError(status, errorName(status), why);
}

} // namespace yuesheng::service
