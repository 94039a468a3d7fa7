#include "api/api_routes.h"

#include "api/api_parameters.h"

#include <cctype>
#include <charconv>

namespace yuesheng::service {

namespace {

std::string_view pathOf(std::string_view target) {
    return target.substr(0, target.find_first_of("?#"));
}

} // namespace

ApiRoutes::ApiRoutes(std::vector<ApiStore> stores) : m_stores(std::move(stores)) {}

ApiAnswer ApiRoutes::answer(std::string_view target) const {
    const std::string_view path = pathOf(target);
    const bool isSearch = path == "/api/search";
    if (isSearch || path == "/api/get" || path == "/api/get-cached") {
        auto parsed = apiParameters(target);
        if (const auto* p = std::get_if<ApiParameters>(&parsed))
            return isSearch ? search(*p) : get(*p);
        return std::get<ApiAnswer>(std::move(parsed));
    }
    constexpr std::string_view byId = "/api/get/";
    if (!path.starts_with(byId))
        return apiError(404, "NotFound", "No such route");
    const std::string_view digits = path.substr(byId.size());
    std::int64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::isdigit(static_cast<unsigned char>(digits.front())))
        return apiTrackNotFound();
    return getById(id);
}

} // namespace yuesheng::service
