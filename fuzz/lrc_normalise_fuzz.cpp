// LRC normalisation of any bytes: the heading, the kept lines, whole characters, and a
// second normalisation that keeps every line.
#include "core/gbk.h"
#include "core/lrc_normalise.h"
#include "fuzz_check.h"

namespace {

using namespace yuesheng;

// Whether piece occurs in line at a character boundary at or after from, ending at one;
// from moves past it.
bool findWhole(std::string_view line, std::string_view piece, std::size_t& from) {
    std::vector<bool> starts(line.size() + 1, false);
    for (std::size_t i = 0; i < line.size(); i += gbkCharLength(line, i))
        starts[i] = true;
    starts[line.size()] = true;
    for (std::size_t at = line.find(piece, from); at != std::string_view::npos;
         at = line.find(piece, at + 1)) {
        if (starts[at] && starts[at + piece.size()]) {
            from = at + piece.size();
            return true;
        }
    }
    return false;
}

bool wholeInSomeLine(const std::vector<std::string>& lines, std::string_view piece) {
    for (const std::string& line : lines) {
        std::size_t from = 0;
        if (findWhole(line, piece, from))
            return true;
    }
    return false;
}

bool holdsCloseBracket(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); i += gbkCharLength(s, i))
        if (s[i] == ']')
            return true;
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytesOf(data, size);
    // The first byte says which boxes hold text already.
    const unsigned boxes = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    if (!text.empty())
        text.remove_prefix(1);
    const std::vector<std::string> lines = fuzz::splitAtLf(text);

    const NormalisedLyrics out = normaliseLyrics(lines, {}, {});
    FUZZ_CHECK(!out.lines.empty());
    // With empty boxes they get the artist and the title the heading carries.
    FUZZ_CHECK(out.lines[0] == "[00:00.00]" + out.singer + "-" + out.song);
    for (const std::string* found : {&out.singer, &out.song}) {
        FUZZ_CHECK(found->empty() || wholeInSomeLine(lines, *found));
        FUZZ_CHECK(!holdsCloseBracket(*found));
    }

    // The kept lines: in the input's order, each whole characters of one input line,
    // each beginning with '[' and a digit once blanks and control bytes are trimmed.
    std::size_t line = 0, from = 0;
    for (std::size_t k = 1; k < out.lines.size(); ++k) {
        const std::string& kept = out.lines[k];
        const std::string_view t = trimControls(kept);
        FUZZ_CHECK(t.size() >= 2 && t[0] == '[' && isAsciiDigit(t[1]));
        while (line < lines.size() && !findWhole(lines[line], kept, from)) {
            ++line;
            from = 0;
        }
        FUZZ_CHECK(line < lines.size());
    }

    // Boxes that hold text keep it and change nothing else.
    const std::string song = boxes & 1 ? "S" : "";
    const std::string singer = boxes & 2 ? "G" : "";
    const NormalisedLyrics boxed = normaliseLyrics(lines, song, singer);
    FUZZ_CHECK(boxed.lines == out.lines);
    FUZZ_CHECK(boxed.song == (song.empty() ? out.song : song));
    FUZZ_CHECK(boxed.singer == (singer.empty() ? out.singer : singer));

    // Normalised lines stay as they are when normalised again.
    const std::vector<std::string> body(out.lines.begin() + 1, out.lines.end());
    const NormalisedLyrics again = normaliseLyrics(body, {}, {});
    FUZZ_CHECK(std::vector<std::string>(again.lines.begin() + 1, again.lines.end()) == body);
    return 0;
}
