#pragma once
// Which Host fields the service answers: its own loopback names and the names it was
// given, at its own port. Anything else may be a web page that rebound its name to us.

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service::http {

/// True when host (a Host field: name or [v6 address], then an optional :port) names
/// 127.0.0.1, localhost, [::1] or one of names (ASCII case ignored), with no port or
/// with port.
bool isServedHost(std::string_view host, int port, const std::vector<std::string>& names);

} // namespace yuesheng::service::http
