#pragma once
// The query string of a request target, decoded as browsers, HTML forms and client
// libraries encode it (application/x-www-form-urlencoded): one decoder for every route.

#include <optional>
#include <string>
#include <string_view>

namespace yuesheng::service::http {

/// The value of the first parameter called `name` in a request target
/// ("/path?a=1&query=..."), decoded: '+' is a blank (forms, URLSearchParams and Python's
/// urlencode write one so), %XX a byte, and the names are decoded alike. Empty when the
/// parameter is absent; nullopt when its value holds a broken escape or is not UTF-8.
std::optional<std::string> queryParameter(std::string_view target, std::string_view name);

} // namespace yuesheng::service::http
