#pragma once
// The query string of a request target, decoded as the program's engine and browsers
// encode it.

#include <optional>
#include <string>
#include <string_view>

namespace yuesheng::service::http {

/// The value of parameter `name` in a request target ("/path?a=1&query=..."), percent-
/// decoded ('+' stays a plus: the program's engine writes a blank as %20). Empty when the
/// parameter is absent; nullopt when it holds a broken escape or is not valid UTF-8.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

} // namespace yuesheng::service::http
