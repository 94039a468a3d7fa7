#include "core/search.h"

namespace yuesheng {

std::string_view defaultServiceHost() {
    return YUESHENG_SERVICE_HOST;
}
std::string_view defaultSiteUrl() {
    return YUESHENG_SITE_URL;
}

std::string queryText(std::string_view song, std::string_view singer) {
    if (song.empty())
        return std::string(singer);
    if (singer.empty())
        return std::string(song);
    std::string q(song);
    q += ' ';
    q += singer;
    return q;
}

std::string searchAddress(std::string_view host, std::string_view query) {
    std::string a = "http://";
    a += host;
    a += "/lyric.so?query=";
    // What a query string gives another meaning: '+' is read as a blank, '&' and '#' end
    // the value, '%' starts an escape. None of them is a GBK trail byte.
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : query) {
        if (c == '%' || c == '+' || c == '&' || c == '#') {
            a += '%';
            a += hex[(c >> 4) & 0xF];
            a += hex[c & 0xF];
        } else {
            a += c;
        }
    }
    return a;
}

} // namespace yuesheng
