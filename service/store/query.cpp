#include "store/query.h"

#include "core/gbk.h"
#include "store/text_forms.h"

#include <algorithm>

namespace yuesheng::service {

namespace {

constexpr std::string_view ideographicBlank = "\xE3\x80\x80"; // U+3000

// Length of the blank that starts at i, or 0.
std::size_t blankAt(std::string_view s, std::size_t i) {
    if (s[i] == ' ' || s[i] == '\t')
        return 1;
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
            word.clear();
            i += n;
        } else {
            word += s[i++];
        }
    }
    if (!word.empty())
        words.push_back(std::move(word));
    return words;
}

} // namespace

std::string foldedText(std::string_view utf8) {
    if (std::ranges::all_of(utf8, [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return normaliseBlanks(asciiLowerBytes(utf8)); // its own compatibility form and script
    // Most titles: one scan, and no copy through each form that would keep them as they are.
    if (isOwnFoldedScript(utf8))
        return normaliseBlanks(asciiLowerBytes(utf8));
    // Case after the compatibility form, which makes "Ａ" an "A"; the script after both.
    return normaliseBlanks(simplifiedChinese(asciiLowerBytes(compatibilityForm(utf8))));
}

std::string normaliseBlanks(std::string_view utf8) {
    // One pass, no word list: the stores call it on every candidate they check.
    std::string out;
    out.reserve(utf8.size());
    bool blank = false; // a blank after a word, written before the next one
    for (std::size_t i = 0; i < utf8.size();) {
        if (const std::size_t n = blankAt(utf8, i)) {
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
    if (utf8.size() > maxTextBytes)
        return;
    for (std::string& w : splitWords(foldedText(utf8))) {
        if (!m_normalised.empty())
            m_normalised += ' ';
        m_normalised += w;
        if (std::find(m_words.begin(), m_words.end(), w) == m_words.end())
            m_words.push_back(std::move(w));
    }
}

std::optional<MatchRank> Query::rank(std::string_view foldedTitle, std::string_view foldedSinger,
                                     std::string_view foldedAlbum) const {
    if (m_words.empty())
        return std::nullopt;
    for (const std::string& w : m_words)
        if (foldedTitle.find(w) == std::string_view::npos &&
            foldedSinger.find(w) == std::string_view::npos &&
            foldedAlbum.find(w) == std::string_view::npos)
            return std::nullopt;
    const std::string_view q = m_normalised;
    if (!foldedSinger.empty() && q.size() == foldedTitle.size() + 1 + foldedSinger.size() &&
        q.starts_with(foldedTitle) && q[foldedTitle.size()] == ' ' && q.ends_with(foldedSinger))
        return MatchRank::ExactTitleAndSinger;
    if (q == foldedTitle)
        return MatchRank::ExactTitle;
    return MatchRank::Partial;
}

} // namespace yuesheng::service
