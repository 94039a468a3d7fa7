#include "core/lrc_normalise.h"

#include "core/gbk.h"
#include "core/lrc_time_tags.h"

namespace yuesheng {

namespace {

constexpr std::size_t none = std::string_view::npos;

// ASCII is the bulk of an LRC text; only bytes from 0x81 on can begin a longer character.
inline std::size_t charLength(std::string_view s, std::size_t i) {
    return static_cast<unsigned char>(s[i]) < 0x81 ? 1 : gbkCharLength(s, i);
}

// Whether a line break goes in front of the '[' at byte i (a character of its own, i >= 1).
// lastOpen is where the '[' before it stands (none when there is none).
bool breaksBefore(std::string_view s, std::size_t i, std::size_t lastOpen) {
    // A further time tag, as in [00:12.00][01:30.00], stays on the line; an ID tag before
    // it, as in [offset:500][00:01.00], does not keep it there.
    const bool afterTimeTag = s[i - 1] == ']' && lastOpen != none &&
                              readTimeTag(s, lastOpen).value_or(TimeTag{}).end == i;
    if (i >= 2 && !afterTimeTag)
        return true;
    // An ID tag such as [ti:...] always starts a line.
    return i + 1 < s.size() && isAsciiLower(s[i + 1]);
}

struct TagHits {
    std::size_t artist = none; // where "ar:" begins
    std::size_t title = none;  // where "ti:" begins
};

// The first "ar:" and "ti:" in t, ASCII case ignored, each only where wanted.
TagHits findTags(std::string_view t, bool wantArtist, bool wantTitle) {
    TagHits hits;
    for (std::size_t i = 0; i < t.size() && (wantArtist || wantTitle);) {
        const std::size_t len = charLength(t, i);
        // A letter is a character of its own, so the two bytes after it are as well.
        if (len == 1 && i + 2 < t.size() && t[i + 2] == ':') {
            const char a = asciiToLower(t[i]);
            const char b = asciiToLower(t[i + 1]);
            if (wantArtist && a == 'a' && b == 'r') {
                hits.artist = i;
                wantArtist = false;
            } else if (wantTitle && a == 't' && b == 'i') {
                hits.title = i;
                wantTitle = false;
            }
        }
        i += len;
    }
    return hits;
}

std::size_t firstCloseBracket(std::string_view t) {
    for (std::size_t i = 0; i < t.size();) {
        const std::size_t len = charLength(t, i);
        if (len == 1 && t[i] == ']')
            return i;
        i += len;
    }
    return none;
}

// The text between the tag at `at` (three bytes) and the line's first ']'; empty when
// that ']' does not lie after the tag.
std::string tagValue(std::string_view t, std::size_t at, std::size_t closeBracket) {
    const std::size_t from = at + 3;
    if (closeBracket == none || closeBracket < from)
        return {};
    return std::string(t.substr(from, closeBracket - from));
}

class Normaliser {
  public:
    explicit Normaliser(std::size_t lineCount) {
        m_lines.reserve(lineCount + 1);
        m_lines.emplace_back(); // the heading's place, filled at the end
    }

    // One line of the text: split at the '[' that start lines, each piece taken in turn.
    void addLine(std::string&& line) {
        const std::string_view s = line;
        std::size_t start = 0;
        std::size_t lastOpen = none;
        for (std::size_t i = 0; i < s.size();) {
            const std::size_t len = charLength(s, i);
            if (len == 1 && s[i] == '[') {
                if (i >= 1 && breaksBefore(s, i, lastOpen)) {
                    addPiece(s.substr(start, i - start), nullptr);
                    start = i;
                }
                lastOpen = i;
            }
            i += len;
        }
        if (start == 0)
            addPiece(s, &line); // not split: the line itself can move to the output
        else
            addPiece(s.substr(start), nullptr);
    }

    NormalisedLyrics finish(std::string_view song, std::string_view singer) && {
        if (m_shift.movesAny()) // the lines kept before the offset tag came
            for (std::size_t i = 1; i < m_linesBeforeOffset; ++i)
                m_shift.apply(m_lines[i]);
        m_lines.front() = "[00:00.00]" + m_artist + "-" + m_title;
        NormalisedLyrics out;
        out.song = song.empty() ? std::move(m_title) : std::string(song);
        out.singer = singer.empty() ? std::move(m_artist) : std::string(singer);
        out.lines = std::move(m_lines);
        return out;
    }

  private:
    // piece is a view of whole when whole is given.
    void addPiece(std::string_view piece, std::string* whole) {
        const std::string_view t = trimControls(piece);
        // Going downwards, the first hit is the topmost line holding the tag: it decides,
        // even when its value is empty.
        if (!m_artistFound || !m_titleFound) {
            const TagHits hits = findTags(t, !m_artistFound, !m_titleFound);
            if (hits.artist != none || hits.title != none) {
                const std::size_t close = firstCloseBracket(t);
                if (hits.artist != none) {
                    m_artist = tagValue(t, hits.artist, close);
                    m_artistFound = true;
                }
                if (hits.title != none) {
                    m_title = tagValue(t, hits.title, close);
                    m_titleFound = true;
                }
            }
        }
        // The first offset tag decides, also when its value is malformed and so moves
        // nothing; its line goes with the other ID tags.
        if (!m_offsetFound) {
            if (const OffsetTag offset = readOffsetTag(t); offset.found) {
                m_offsetFound = true;
                m_shift = TimeTagShift(offset.ms.value_or(0));
                m_linesBeforeOffset = m_lines.size();
            }
        }
        // Kept: lines whose trimmed text begins with '[' and a digit, untrimmed.
        if (t.size() < 2 || t[0] != '[' || !isAsciiDigit(t[1]))
            return;
        if (whole)
            m_lines.push_back(std::move(*whole));
        else
            m_lines.emplace_back(piece);
        // Shifted while in the cache; those above the offset tag wait for the end.
        if (m_shift.movesAny())
            m_shift.apply(m_lines.back());
    }

    std::vector<std::string> m_lines;
    std::string m_artist;
    std::string m_title;
    bool m_artistFound = false;
    bool m_titleFound = false;
    bool m_offsetFound = false;
    TimeTagShift m_shift;
    std::size_t m_linesBeforeOffset = 0; // the heading's place and the lines above the tag
};

} // namespace

NormalisedLyrics normaliseLyrics(std::vector<std::string> lines, std::string_view song,
                                 std::string_view singer) {
    Normaliser normaliser(lines.size());
    for (std::string& line : lines)
        normaliser.addLine(std::move(line));
    return std::move(normaliser).finish(song, singer);
}

} // namespace yuesheng
