#include "api/api_json.h"

#include "core/text_codec.h"

#include <nlohmann/json.hpp>

namespace yuesheng::service {

namespace {

// Keeps the fields in the documented order.
using Json = nlohmann::ordered_json;

Json stringOrNull(const std::optional<std::string>& s) {
    return s ? Json(*s) : Json(nullptr);
}

Json recordObject(const ApiTrack& t) {
    const SongRecord& r = t.record;
    return Json{
        {"id", r.id},
        {"name", r.title},
        {"trackName", r.title},
        {"artistName", r.singer},
        {"albumName", r.album},
        {"duration", r.duration},
        {"instrumental", r.instrumental},
        {"plainLyrics", stringOrNull(t.plainLyrics)},
        {"syncedLyrics", stringOrNull(t.syncedLyrics)},
    };
}

std::string dump(const Json& j) {
    // A store's text that is not UTF-8 after all: U+FFFD, never an exception.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

} // namespace

ApiTrack apiTrack(const SongRecord& record, const std::optional<SongLyrics>& lyrics) {
    ApiTrack t{record, std::nullopt, std::nullopt};
    if (!lyrics)
        return t;
    t.plainLyrics = lyrics->plain;
    if (!lyrics->lrc.empty())
        t.syncedLyrics = lyrics->charset == Charset::Gbk ? gbkToUtf8(lyrics->lrc) : lyrics->lrc;
    return t;
}

std::string apiTrackJson(const ApiTrack& track) {
    return dump(recordObject(track));
}

std::string apiTracksJson(const std::vector<ApiTrack>& tracks) {
    Json array = Json::array();
    for (const ApiTrack& t : tracks)
        array.push_back(recordObject(t));
    return dump(array);
}

std::string apiErrorJson(int status, std::string_view name, std::string_view message) {
    return dump(Json{{"statusCode", status},
                     {"code", status},
                     {"name", name},
                     {"error", name},
                     {"message", message}});
}

} // namespace yuesheng::service
