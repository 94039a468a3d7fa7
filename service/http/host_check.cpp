/*
 * Splits a Host field into name and port, compares the port as text with the serving port, then
 * looks the lowercased name up among the loopback names and the names passed in.
 */
#include "http/host_check.h"

#include "core/gbk.h"

#include <algorithm>
#include <array>

namespace yuesheng::service::http {

bool isServedHost(std::string_view host, int port, const std::vector<std::string>& names) {
    // The name ends at the last colon that is outside brackets.
    const auto bracket = host.rfind(']');
    auto colon = host.rfind(':');
    // In "[::1]" the last colon is at 2 and the bracket at 4, so that colon belongs to the address
    // and no port was given.
    if (colon != std::string_view::npos && bracket != std::string_view::npos && colon < bracket)
        colon = std::string_view::npos;
    const std::string_view name = host.substr(0, colon);
    if (colon != std::string_view::npos && host.substr(colon + 1) != std::to_string(port))
        return false;
    if (name.empty())
        return false;
    const std::string folded = asciiLowerBytes(name);
    static constexpr std::array<std::string_view, 3> loopback{"127.0.0.1", "localhost", "[::1]"};
    if (std::find(loopback.begin(), loopback.end(), folded) != loopback.end())
        return true;
    return std::any_of(names.begin(), names.end(),
                       [&](const std::string& n) { return equalsAsciiFolded(n, folded); });
}

} // namespace yuesheng::service::http
