#pragma once
// The request target as the routes take it: origin form ("/path?query"), whatever form the
// client sent it in.

#include <optional>
#include <string>
#include <string_view>

namespace yuesheng::service::http {

struct OriginForm {
    std::string target;    ///< "/path?query"
    std::string authority; ///< of an absolute-form target: it stands for the Host field
    bool absolute = false;
};

/// An origin-form target as it is; an absolute-form one ("http://host:port/path?query",
/// which HTTP/1.1 servers must take, the scheme's case ignored) as its path and query, "/"
/// when it has none, with its authority. nullopt for an absolute form with user
/// information or without a host.
std::optional<OriginForm> originForm(std::string_view target);

/// The path of a request whose line was cut off at the header limit ("GET /api/search?q=
/// aaa..."): the path as far as it came, empty when none did.
std::string partialRequestPath(std::string_view bytes);

/// The target up to its query.
std::string_view pathOf(std::string_view target);

} // namespace yuesheng::service::http
