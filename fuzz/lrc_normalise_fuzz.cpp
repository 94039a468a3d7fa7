// LRC normalisation of any bytes: the heading, the kept lines, whole characters, and a
// second normalisation that keeps every line. An [offset:] tag changes the digits of time
// tags and nothing else: the text is also normalised with every such tag renamed, and the
// two results differ only in time tags, each moved by one shift that is the same for all.
#include "core/gbk.h"
#include "core/lrc_normalise.h"
#include "core/lrc_time_tags.h"
#include "fuzz_check.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <optional>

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

// s with every "[offset:" (any case, its '[' a character of its own) renamed "[xffset:":
// the same kinds of bytes, so the same lines, but no offset tag.
std::string renamedOffsets(std::string s) {
    for (std::size_t i = 0; i + 8 <= s.size(); i += gbkCharLength(s, i))
        if (equalsAsciiFolded(std::string_view(s).substr(i, 8), "[offset:"))
            s[i + 1] = s[i + 1] == 'o' ? 'x' : 'X';
    return s;
}

// The length of the time tag s begins with ('[' digits ':' digits, '.' digits, ']'), or 0.
std::size_t timeTagLength(std::string_view s) {
    if (s.empty() || s[0] != '[')
        return 0;
    int field = 0; // 0 minutes, 1 seconds, 2 fraction
    std::size_t run = 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        if (isAsciiDigit(s[i])) {
            ++run;
            continue;
        }
        if (run == 0)
            return 0;
        if (s[i] == ']' && field > 0)
            return i + 1;
        if (!(s[i] == ':' && field == 0) && !(s[i] == '.' && field == 1))
            return 0;
        ++field;
        run = 0;
    }
    return 0;
}

// One time tag read into numbers.
struct Time {
    explicit Time(std::string_view tag) : text(tag) {
        const std::string_view inner = tag.substr(1, tag.size() - 2);
        const std::size_t colon = inner.find(':');
        const std::size_t dot = std::min(inner.find('.'), inner.size());
        minutes = inner.substr(0, colon);
        seconds = inner.substr(colon + 1, dot - colon - 1);
        fraction = inner.substr(std::min(dot + 1, inner.size()));
        const auto significant = [](std::string_view d) {
            return d.size() - std::min(d.find_first_not_of('0'), d.size());
        };
        // Over 9 significant digits the normaliser leaves a tag alone; a moved tag may
        // reach 10.
        huge = significant(minutes) > 9 || significant(seconds) > 9;
        if (significant(minutes) > 12 || significant(seconds) > 12)
            return;
        const auto number = [](std::string_view d) {
            std::int64_t n = 0;
            for (const char c : d)
                n = n * 10 + (c - '0');
            return n;
        };
        std::string thousandths(fraction.substr(0, 3));
        thousandths.resize(3, '0');
        ms = (number(minutes) * 60 + number(seconds)) * 1000 + number(thousandths);
        rest = fraction.substr(std::min<std::size_t>(3, fraction.size()));
        restZero = rest.find_first_not_of('0') == std::string_view::npos;
        secondsValue = number(seconds);
    }
    std::string_view text, minutes, seconds, fraction, rest;
    bool huge = false, restZero = true;
    std::int64_t ms = 0, secondsValue = 0;
};

// What the pairs of time tags say of the shift, for tags with 0, 1, 2 and 3 or more
// fraction digits: the shift itself (from a tag that did not reach zero), and the least
// it can be (from one that did).
struct Shifts {
    std::array<std::optional<std::int64_t>, 4> exact;
    std::array<std::int64_t, 4> atLeast{LLONG_MIN, LLONG_MIN, LLONG_MIN, LLONG_MIN};

    static constexpr std::array<std::int64_t, 4> step{1000, 100, 10, 1};

    // moved is the tag as normalised, before as normalised without the offset tag.
    void add(const Time& moved, const Time& before) {
        FUZZ_CHECK(moved.fraction.size() == before.fraction.size());
        if (before.huge) {
            FUZZ_CHECK(moved.text == before.text);
            return;
        }
        if (moved.text != before.text) {
            FUZZ_CHECK(moved.secondsValue < 60);
            for (const auto& [m, b] : {std::pair(moved.minutes, before.minutes),
                                       std::pair(moved.seconds, before.seconds)})
                FUZZ_CHECK(m.size() == b.size() || (m.size() > b.size() && m[0] != '0'));
        }
        const std::size_t c = std::min<std::size_t>(before.fraction.size(), 3);
        if (moved.ms == 0 && moved.restZero) { // at zero: the shift reached it
            atLeast[c] = std::max(atLeast[c], before.ms + (before.restZero ? 0 : 1));
            return;
        }
        FUZZ_CHECK(moved.rest == before.rest);
        const std::int64_t shift = before.ms - moved.ms;
        FUZZ_CHECK(!exact[c] || *exact[c] == shift);
        FUZZ_CHECK(shift % step[c] == 0);
        exact[c] = shift;
    }

    void check() const {
        for (std::size_t c = 0; c < 4; ++c)
            FUZZ_CHECK(!exact[c] || *exact[c] >= atLeast[c]);
        if (!exact[3])
            return;
        const std::int64_t ms = *exact[3];
        FUZZ_CHECK(ms >= -maxOffsetMs && ms <= maxOffsetMs);
        for (std::size_t c = 0; c < 3; ++c) {
            // Rounded to the tag's last digit, a half away from zero.
            const std::int64_t size = (std::max(ms, -ms) + step[c] / 2) / step[c] * step[c];
            const std::int64_t rounded = ms < 0 ? -size : size;
            FUZZ_CHECK(!exact[c] || *exact[c] == rounded);
            FUZZ_CHECK(rounded >= atLeast[c]);
        }
    }
};

// moved and before are the same kept line with and without the offset: the same leading
// bytes <= 32, time tags and rest, the tags related through shifts.
void addLine(std::string_view moved, std::string_view before, Shifts& shifts) {
    const auto leadLength = [](std::string_view s) {
        return std::size_t(std::find_if(s.begin(), s.end(),
                                        [](char c) { return static_cast<unsigned char>(c) > 32; }) -
                           s.begin());
    };
    const std::size_t lead = leadLength(before);
    FUZZ_CHECK(moved.substr(0, leadLength(moved)) == before.substr(0, lead));
    moved.remove_prefix(lead);
    before.remove_prefix(lead);
    for (std::size_t b = timeTagLength(before); b > 0; b = timeTagLength(before)) {
        const std::size_t m = timeTagLength(moved);
        FUZZ_CHECK(m > 0);
        shifts.add(Time(moved.substr(0, m)), Time(before.substr(0, b)));
        moved.remove_prefix(m);
        before.remove_prefix(b);
    }
    FUZZ_CHECK(renamedOffsets(std::string(moved)) == before);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::bytesOf(data, size);
    // The first byte says which boxes hold text already.
    const unsigned boxes = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
    if (!text.empty())
        text.remove_prefix(1);
    const std::vector<std::string> lines = fuzz::splitAtLf(text);
    std::vector<std::string> unmoved;
    for (const std::string& line : lines)
        unmoved.push_back(renamedOffsets(line));

    const NormalisedLyrics plain = normaliseLyrics(unmoved, {}, {});
    FUZZ_CHECK(!plain.lines.empty());
    // With empty boxes they get the artist and the title the heading carries.
    FUZZ_CHECK(plain.lines[0] == "[00:00.00]" + plain.singer + "-" + plain.song);
    for (const std::string* found : {&plain.singer, &plain.song}) {
        FUZZ_CHECK(found->empty() || wholeInSomeLine(unmoved, *found));
        FUZZ_CHECK(!holdsCloseBracket(*found));
    }

    // The kept lines: in the input's order, each whole characters of one input line,
    // each beginning with '[' and a digit once blanks and control bytes are trimmed.
    std::size_t line = 0, from = 0;
    for (std::size_t k = 1; k < plain.lines.size(); ++k) {
        const std::string& kept = plain.lines[k];
        const std::string_view t = trimControls(kept);
        FUZZ_CHECK(t.size() >= 2 && t[0] == '[' && isAsciiDigit(t[1]));
        while (line < unmoved.size() && !findWhole(unmoved[line], kept, from)) {
            ++line;
            from = 0;
        }
        FUZZ_CHECK(line < unmoved.size());
    }

    // With its offset tag the text gives the same heading and lines, time tags moved.
    const NormalisedLyrics out = normaliseLyrics(lines, {}, {});
    FUZZ_CHECK(out.song == plain.song && out.singer == plain.singer);
    FUZZ_CHECK(out.lines.size() == plain.lines.size() && out.lines[0] == plain.lines[0]);
    Shifts shifts;
    for (std::size_t k = 1; k < out.lines.size(); ++k)
        addLine(out.lines[k], plain.lines[k], shifts);
    shifts.check();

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
