#include "store/lrc_tags.h"

namespace yuesheng::service {

namespace {

// A tag value: no bracket may end the tag early, no line break split it.
std::string tagValue(std::string_view v) {
    std::string out;
    for (const char c : v) {
        if (c == '[')
            out += '(';
        else if (c == ']')
            out += ')';
        else if (static_cast<unsigned char>(c) < 0x20)
            out += ' ';
        else
            out += c;
    }
    return out;
}

} // namespace

std::string taggedLrc(std::string_view title, std::string_view artist, std::string_view album,
                      std::string_view syncedLyrics) {
    std::string lrc = "[ti:" + tagValue(title) + "]\n[ar:" + tagValue(artist) +
                      "]\n[al:" + tagValue(album) + "]\n";
    lrc += syncedLyrics;
    if (!lrc.ends_with('\n'))
        lrc += '\n';
    return lrc;
}

} // namespace yuesheng::service
