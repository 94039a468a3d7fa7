/*
 * Turns the query string of a request target into the parameters the lookups work with, or into a
 * finished error answer that the caller returns as it is. Texts are decoded and bounded first,
 * then folded, so a lookup can count on both forms belonging together.
 */
#include "api/api_parameters.h"

#include "api/api_json.h"
#include "api/api_names.h"
#include "http/query_string.h"
#include "store/query.h"

namespace yuesheng::service {

ApiAnswer apiError(int status, std::string_view name, std::string_view message) {
    return {status, apiErrorJson(status, name, message), {}};
}

ApiAnswer apiBadParameters(std::string_view message) {
    return apiError(400, "ValidationError", message);
}

ApiAnswer apiTrackNotFound() {
    return apiError(404, "TrackNotFound", "Failed to find specified track");
}

std::variant<ApiParameters, ApiAnswer> apiParameters(std::string_view target) {
    ApiParameters p;
    for (auto [name, value] : {std::pair{"q", &p.q},
                               {"track_name", &p.track},
                               {"artist_name", &p.artist},
                               {"album_name", &p.album},
                               {"duration", &p.duration}}) {
        // An empty optional means text that could not be decoded, and the first such parameter
        // ends the reading with its own 400.
        std::optional<std::string> decoded = http::queryParameter(target, name);
        if (!decoded)
            return apiBadParameters(std::string(name) + ": not valid percent-encoded UTF-8");
        // Past it a text is no query at all: say so, not that it is missing.
        if (decoded->size() > Query::maxTextBytes)
            return apiBadParameters(std::string(name) + ": too long, at most " +
                                    std::to_string(Query::maxTextBytes) + " bytes");
        *value = std::move(*decoded);
    }
    // A key can be empty although its text is not: "?!" folds to blanks and then to nothing, and
    // get() answers as if no name were given. q has no key here, since search() folds it itself.
    p.trackKey = apiNameKey(p.track);
    p.artistKey = apiNameKey(p.artist);
    p.albumKey = apiNameKey(p.album);
    return p;
}

} // namespace yuesheng::service
