#pragma once
// Normalising the text of an LRC file: one time-tagged lyric line per line, a heading
// with the artist and the title on top, everything else removed.

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng {

struct NormalisedLyrics {
    std::vector<std::string> lines; ///< the heading, then the time-tagged lines
    std::string song;               ///< the text for the song box
    std::string singer;             ///< the text for the singer box
};

/// Splits run-together tags onto lines of their own, reads the title and the artist from
/// the topmost lines holding "ti:" and "ar:", keeps only lines that begin with '[' and a
/// digit once blanks and control bytes are trimmed (the kept lines are not trimmed), and
/// puts the heading "[00:00.00]artist-title" on top. The first line that begins with an
/// [offset:] tag moves the time tags of every kept line by its value (see TimeTagShift)
/// and goes like any ID tag; a malformed value moves nothing.
///
/// All texts are GBK (GB18030) bytes; lines carry no line ends. A multi-byte character is
/// never split and its trail bytes never count as brackets, digits or letters. song and
/// singer are the boxes' current texts: a box that holds text keeps it, an empty one
/// gets the title or the artist found. Linear in the size of the text.
NormalisedLyrics normaliseLyrics(std::vector<std::string> lines, std::string_view song,
                                 std::string_view singer);

} // namespace yuesheng
