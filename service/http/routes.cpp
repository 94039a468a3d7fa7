#include "http/routes.h"

#include "core/gbk.h"

namespace yuesheng::service::http {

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
    m_routes.push_back({std::regex(pattern, std::regex::ECMAScript), std::move(handler)});
}

Response Routes::answer(Request& request) const {
    for (const Route& route : m_routes) {
        std::smatch m;
        if (!std::regex_match(request.path, m, route.pattern))
            continue;
        request.matches.assign(m.begin(), m.end());
        return route.handler(request);
    }
    return Response::text(404, "not found");
}

} // namespace yuesheng::service::http
