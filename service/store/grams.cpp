/*
 * Turns folded song text and query words into hex tokens for full-text search. Both sides cut text
 * at the same character boundaries and go through appendHex, which is what makes a query token
 * equal a document token. A song text yields its grams of up to three characters, a query word one
 * token or a set of trigrams; joined then sorts them and drops repeats.
 */
#include "store/grams.h"

#include <algorithm>

namespace yuesheng::service {

namespace {

// Bytes of the UTF-8 character at i (1 for a stray byte).
std::size_t charLength(std::string_view s, std::size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte alone decides: 0xE4 gives 3. The min below keeps a character cut off by the
    // end of s inside it: with two bytes left, 3 becomes 2.
    const std::size_t n = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    return std::min(n, s.size() - i);
}

// The character offsets of s, and its end.
std::vector<std::size_t> characterStarts(std::string_view s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.size(); i += charLength(s, i))
        at.push_back(i);
    // The end offset closes the last character, so at.size() - 1 is the character count: "ab"
    // gives 0, 1, 2.
    at.push_back(s.size());
    return at;
}

} // namespace

void appendHex(std::string& out, std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
}

namespace {

// Every gram of 1 to 3 characters of s without a blank (a query word holds none).
void addGrams(std::string_view s, std::vector<std::string>& grams) {
    const std::vector<std::size_t> at = characterStarts(s);
    for (std::size_t i = 0; i + 1 < at.size(); ++i)
        for (std::size_t n = 1; n <= 3 && i + n < at.size(); ++n) {
            const std::string_view gram = s.substr(at[i], at[i + n] - at[i]);
            // Longer grams from the same start would hold this blank too, so the inner loop ends
            // here.
            if (gram.find(' ') != std::string_view::npos)
                break;
            std::string token;
            appendHex(token, gram);
            grams.push_back(std::move(token));
        }
}

std::string joined(std::vector<std::string> tokens, const char* quote) {
    std::sort(tokens.begin(), tokens.end());
    tokens.erase(std::unique(tokens.begin(), tokens.end()), tokens.end());
    std::string out;
    for (const std::string& t : tokens) {
        if (!out.empty())
            out += ' ';
        out += quote + t + quote;
    }
    return out;
}

} // namespace

std::string gramDocument(std::string_view foldedTitle, std::string_view foldedSinger,
                         std::string_view foldedAlbum) {
    std::vector<std::string> grams;
    addGrams(foldedTitle, grams);
    addGrams(foldedSinger, grams);
    addGrams(foldedAlbum, grams);
    return joined(std::move(grams), "");
}

namespace {

// step 1: every trigram of a longer word; 3: trigrams that cover it, the last one ending
// where the word ends.
std::string wordGrams(const std::vector<std::string>& words, std::size_t step) {
    std::vector<std::string> tokens;
    for (const std::string& w : words) {
        const std::vector<std::size_t> at = characterStarts(w);
        const std::size_t chars = at.size() - 1;
        if (chars <= 3) {
            tokens.emplace_back();
            appendHex(tokens.back(), w);
            continue;
        }
        // The start is clamped to chars - 3 so that the last trigram ends with the word. Seven
        // characters start at 0, 3 and 4 with step 3, and at 0 to 4 with step 1.
        for (std::size_t i = 0;; i = std::min(i + step, chars - 3)) {
            tokens.emplace_back();
            appendHex(tokens.back(), std::string_view(w).substr(at[i], at[i + 3] - at[i]));
            if (i == chars - 3)
                break;
        }
    }
    // Quoted, each token is an FTS5 string, and strings side by side must all match.
    return joined(std::move(tokens), "\"");
}

} // namespace

std::string gramMatch(const std::vector<std::string>& words) {
    return wordGrams(words, 1);
}

std::string gramCover(const std::vector<std::string>& words) {
    return wordGrams(words, 3);
}

} // namespace yuesheng::service
