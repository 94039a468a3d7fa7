#include "api/api_json.h"

#include "core/text_codec.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstring>

namespace yuesheng::service {

namespace {

// Keeps the fields in the documented order.
using Json = nlohmann::ordered_json;

std::string dump(const Json& j) {
    // A store's text that is not UTF-8 after all: U+FFFD, never an exception.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Eight bytes that are ASCII and written as they are: none below 0x20, no '"' and no '\\'.
bool eightPlain(const char* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    const auto hasZero = [](std::uint64_t x) { return (x - ones) & ~x; };
    const std::uint64_t below = (v - ones * 0x20) & ~v; // a byte below 0x20
    return ((below | hasZero(v ^ (ones * '"')) | hasZero(v ^ (ones * '\\')) | v) & highs) == 0;
}

// A string as dump() writes it, in one pass that also checks it is UTF-8. Records are written here
// rather than through a Json object: their lyrics are most of an answer's bytes, and copying them
// into the object and escaping them a byte at a time cost more than the search that found them.
void appendString(std::string& out, std::string_view s) {
    const std::size_t start = out.size();
    out += '"';
    std::size_t plain = 0; // where the bytes to copy as they are begin
    for (std::size_t i = 0; i < s.size();) {
        if (s.size() - i >= 8 && eightPlain(s.data() + i)) {
            i += 8;
            continue;
        }
        const auto c = static_cast<unsigned char>(s[i]);
        if (c >= 0x80) {
            // Most of CJK text: three bytes, none of the leads that narrow the second byte;
            // a run of them gone through here, not back past the check of eight bytes.
            if (plainThreeBytes(s, i)) {
                do
                    i += 3;
                while (i < s.size() && plainThreeBytes(s, i));
                continue;
            }
            const std::size_t length = utf8SequenceLength(s.substr(i));
            if (length == 0) {
                out.resize(start);
                out += dump(Json(std::string(s))); // its replacement of bad bytes, exactly
                return;
            }
            i += length;
            continue;
        }
        if (c >= 0x20 && c != '"' && c != '\\') {
            ++i;
            continue;
        }
        out.append(s, plain, i - plain);
        plain = ++i;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: {
            static constexpr char hex[] = "0123456789abcdef";
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        }
        }
    }
    out.append(s, plain, s.size() - plain);
    out += '"';
}

void appendStringOrNull(std::string& out, const std::optional<std::string>& s) {
    if (s)
        appendString(out, *s);
    else
        out += "null";
}

void appendRecord(std::string& out, const ApiTrack& t) {
    const SongRecord& r = t.record;
    out += "{\"id\":";
    out += std::to_string(r.id);
    out += ",\"name\":";
    appendString(out, r.title);
    out += ",\"trackName\":";
    appendString(out, r.title);
    out += ",\"artistName\":";
    appendString(out, r.singer);
    out += ",\"albumName\":";
    appendString(out, r.album);
    out += ",\"duration\":";
    out += dump(Json(r.duration)); // its shortest form of the number
    out += r.instrumental ? ",\"instrumental\":true" : ",\"instrumental\":false";
    out += ",\"plainLyrics\":";
    appendStringOrNull(out, t.plainLyrics);
    out += ",\"syncedLyrics\":";
    appendStringOrNull(out, t.syncedLyrics);
    out += '}';
}

std::size_t recordBytes(const ApiTrack& t) {
    return 256 + t.record.title.size() * 2 + t.record.singer.size() + t.record.album.size() +
           (t.plainLyrics ? t.plainLyrics->size() : 0) +
           (t.syncedLyrics ? t.syncedLyrics->size() : 0) * 11 / 10;
}

} // namespace

ApiTrack apiTrack(SongRecord record, std::optional<SongLyrics> lyrics) {
    ApiTrack t{std::move(record), std::nullopt, std::nullopt};
    if (!lyrics)
        return t;
    t.plainLyrics = std::move(lyrics->plain);
    if (!lyrics->lrc.empty())
        t.syncedLyrics =
            lyrics->charset == Charset::Gbk ? gbkToUtf8(lyrics->lrc) : std::move(lyrics->lrc);
    return t;
}

std::string apiTrackJson(const ApiTrack& track) {
    std::string out;
    out.reserve(recordBytes(track));
    appendRecord(out, track);
    return out;
}

std::string apiTracksJson(const std::vector<ApiTrack>& tracks) {
    std::size_t bytes = 2;
    for (const ApiTrack& t : tracks)
        bytes += recordBytes(t) + 1;
    std::string out;
    out.reserve(bytes);
    out += '[';
    for (const ApiTrack& t : tracks) {
        if (out.size() > 1)
            out += ',';
        appendRecord(out, t);
    }
    out += ']';
    return out;
}

std::string apiErrorJson(int status, std::string_view name, std::string_view message) {
    return dump(Json{{"statusCode", status},
                     {"code", status},
                     {"name", name},
                     {"error", name},
                     {"message", message}});
}

} // namespace yuesheng::service
