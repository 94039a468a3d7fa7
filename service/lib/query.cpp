/*
 * Turns the text of a search into a form that can be compared with song titles and singers.
 * queryParameter() takes the value out of a request target; the Query constructor lowers ASCII
 * letters, splits at blanks and keeps both the distinct words and the whole text joined by single
 * spaces. rank() tests a title and a singer against the two, and expects them folded in the same
 * way, or equal names will not match.
 */
#include "lib/query.h"

#include "core/text_codec.h"

#include <algorithm>

namespace yuesheng::service {

namespace {

constexpr std::string_view ideographicBlank = "\xE3\x80\x80"; // U+3000

// Length of the blank that starts at i, or 0.
std::size_t blankAt(std::string_view s, std::size_t i) {
    if (s[i] == ' ' || s[i] == '\t')
        return 1;
    // substr stops at the end of the text, so a sequence cut short compares unequal. The caller
    // must keep i below s.size().
    if (s.substr(i, ideographicBlank.size()) == ideographicBlank)
        return ideographicBlank.size();
    return 0;
}

std::vector<std::string> splitWords(std::string_view s) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = blankAt(s, i)) {
            if (!word.empty())
                words.push_back(std::move(word));
            // A moved-from string has no specified content, so it is emptied before the next word.
            word.clear();
            i += n;
        } else {
            // Stepping by bytes cannot mistake part of a character for the wide blank: its first
            // byte, E3, only ever starts a character in UTF-8.
            word += s[i++];
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: "%4" has size 2 and is refused at i = 0, while "%41" has size 3
        // and gives 4 * 16 + 1 = 65, an 'A'.
        if (i + 2 >= s.size())
            return std::nullopt;
        const int hi = hexValue(s[i + 1]);
        const int lo = hexValue(s[i + 2]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

} // namespace

std::optional<std::string> queryParameter(std::string_view target, std::string_view name) {
    const auto question = target.find('?');
    if (question == std::string_view::npos)
        return std::string();
    std::string_view rest = target.substr(question + 1);
    if (const auto hash = rest.find('#'); hash != std::string_view::npos)
        rest = rest.substr(0, hash);
    while (!rest.empty()) {
        const auto amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        const auto eq = pair.find('=');
        // Names are compared undecoded, and the first pair that matches decides, even when its
        // value turns out to be invalid. Without '=' eq is npos and the whole pair is the name.
        if (pair.substr(0, eq) != name)
            continue;
        if (eq == std::string_view::npos)
            return std::string();
        std::optional<std::string> value = percentDecode(pair.substr(eq + 1));
        if (!value || !isValidUtf8(*value))
            return std::nullopt;
        return value;
    }
    return std::string();
}

std::string foldAscii(std::string_view utf8) {
    std::string out(utf8);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string normaliseBlanks(std::string_view utf8) {
    // One pass, no word list: the stores call it on every candidate they check.
    std::string out;
    out.reserve(utf8.size());
    bool blank = false; // a blank after a word, written before the next one
    for (std::size_t i = 0; i < utf8.size();) {
        if (const std::size_t n = blankAt(utf8, i)) {
            // Blanks before the first word are dropped here, and trailing ones are never written,
            // since a space waits for the next byte: "  a  b " becomes "a b".
            blank = !out.empty();
            i += n;
            continue;
        }
        if (blank)
            out += ' ';
        blank = false;
        out += utf8[i++];
    }
    return out;
}

Query::Query(std::string_view utf8) {
    // Too long a text leaves the query empty, and an empty query matches nothing in rank().
    if (utf8.size() > maxTextBytes)
        return;
    for (std::string& w : splitWords(foldAscii(utf8))) {
        if (!m_normalised.empty())
            m_normalised += ' ';
        m_normalised += w;
        // Only the word list drops repeats. "La la land" keeps "la la land" as its joined form, so
        // it can still equal a title exactly, but has just the words "la" and "land".
        if (std::find(m_words.begin(), m_words.end(), w) == m_words.end())
            m_words.push_back(std::move(w));
    }
}

std::optional<MatchRank> Query::rank(std::string_view foldedTitle,
                                     std::string_view foldedSinger) const {
    // Without this check the loop below would have nothing to refuse, and an empty query would
    // match each song.
    if (m_words.empty())
        return std::nullopt;
    // Each word may be found in either field, so a query can mix parts of the title and of the
    // singer.
    for (const std::string& w : m_words)
        if (foldedTitle.find(w) == std::string_view::npos &&
            foldedSinger.find(w) == std::string_view::npos)
            return std::nullopt;
    const std::string_view q = m_normalised;
    // The title has to come first. For "abc" by "xy" the length must be 3 + 1 + 2 = 6, as in "abc
    // xy"; testing it first keeps the index in range and the two names from overlapping.
    if (!foldedSinger.empty() && q.size() == foldedTitle.size() + 1 + foldedSinger.size() &&
        q.starts_with(foldedTitle) && q[foldedTitle.size()] == ' ' && q.ends_with(foldedSinger))
        return MatchRank::ExactTitleAndSinger;
    if (q == foldedTitle)
        return MatchRank::ExactTitle;
    return MatchRank::Partial;
}

} // namespace yuesheng::service
