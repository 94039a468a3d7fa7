#pragma once
// The parameters of /api/search and /api/get, read from a request target, and the error
// answers of the API. Internal to the room api/.

#include "api/api_routes.h"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace yuesheng::service {

struct ApiParameters {
    std::string q, track, artist, album, duration; ///< decoded; empty when absent
    std::string trackKey, artistKey, albumKey;     ///< the names folded (apiNameKey)
};

/// The parameters, or the 400 that a broken escape, text that is not UTF-8 or a value past
/// Query::maxTextBytes gets.
std::variant<ApiParameters, ApiAnswer> apiParameters(std::string_view target);

/// An error answer with its JSON body (apiErrorJson).
ApiAnswer apiError(int status, std::string_view name, std::string_view message);
/// 400 ValidationError with this message.
ApiAnswer apiBadParameters(std::string_view message);
/// 404 TrackNotFound.
ApiAnswer apiTrackNotFound();

} // namespace yuesheng::service
