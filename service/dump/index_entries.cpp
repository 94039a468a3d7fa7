// What the index holds of a track, and which of its lists a query reads.

#include "dump/dump_index.h"

#include "core/text_codec.h"
#include "store/grams.h"
#include "store/index_file.h"

#include <algorithm>

namespace yuesheng::service {

// Takes each word's rarest token by asking tracksOf for every token's count, then keeps the rarest
// of those, at most matchTokens. The result is empty when some token is in no track, but also when
// no word yields a token.
std::vector<std::string>
selectiveTokens(const Query& query,
                const std::function<std::int64_t(const std::string&)>& tracksOf) {
    std::vector<std::pair<std::int64_t, std::string>> chosen; // per word: its rarest token
    for (const std::string& word : query.words()) {
        const std::string tokens = gramMatch({word}); // "t1" "t2" ...
        std::optional<std::pair<std::int64_t, std::string>> rarest;
        for (std::size_t at = 0; at < tokens.size();) {
            const std::size_t end = std::min(tokens.find(' ', at), tokens.size());
            // Cuts off both quotes: in "ab" "cd" the first token runs from 0 to the space at 4, so
            // 2 characters from 1 are taken, and the next starts at 5.
            std::string token = tokens.substr(at + 1, end - at - 2);
            at = end + 1;
            const std::int64_t n = tracksOf(token);
            if (n == 0)
                return {}; // no track holds this word
            if (!rarest || n < rarest->first)
                rarest.emplace(n, std::move(token));
        }
        if (rarest)
            chosen.push_back(std::move(*rarest));
    }
    std::sort(chosen.begin(), chosen.end());
    // Two words may share their rarest token; sorting has put such equal pairs side by side.
    chosen.erase(std::unique(chosen.begin(), chosen.end()), chosen.end());
    std::vector<std::string> rarestFirst;
    // The cut drops the commonest tokens, which narrow a search least.
    for (std::size_t i = 0; i < chosen.size() && i < matchTokens; ++i)
        rarestFirst.push_back(std::move(chosen[i].second));
    return rarestFirst;
}

// Tokens are quoted as they are, so none may contain a quote; ab and cd give "ab" "cd", and an
// empty list an empty string.
std::string gramTableMatch(const std::vector<std::string>& tokens) {
    std::string match;
    for (const std::string& t : tokens)
        match += (match.empty() ? "\"" : " \"") + t + "\"";
    return match;
}

std::int64_t exactKey(std::string_view folded) {
    // 31 bits, so that SQLite keeps each in 4 bytes: a key two texts share costs no more
    // than one more candidate to check.
    return static_cast<std::int64_t>(fnv1a(folded) >> 33);
}

// Texts are repaired before they are folded. A title that folds to nothing gives no entries,
// whatever the singer or album; an empty singer still gives a second key, of the title and a
// space.
std::optional<TrackIndexEntries> indexEntriesOf(std::string_view name, std::string_view artist,
                                                std::string_view album) {
    const std::string title = foldedText(repairUtf8(std::string(name)));
    const std::string singer = foldedText(repairUtf8(std::string(artist)));
    if (title.empty())
        return std::nullopt;
    TrackIndexEntries e;
    e.exactKeys = {exactKey(title), exactKey(title + " " + singer)};
    const std::string document =
        gramDocument(title, singer, foldedText(repairUtf8(std::string(album))));
    for (std::size_t at = 0; at < document.size();) {
        const std::size_t end = std::min(document.find(' ', at), document.size());
        e.grams.push_back(document.substr(at, end - at));
        at = end + 1;
    }
    return e;
}

std::string repairUtf8(std::string text) {
    if (isValidUtf8(text))
        return text;
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = utf8SequenceLength(std::string_view(text).substr(i));
        // Length 0 marks a byte that starts no valid sequence: it alone is replaced by U+FFFD, and
        // reading resumes at the very next byte, so valid text after it is kept.
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text, i, n);
            i += n;
        }
    }
    return out;
}

} // namespace yuesheng::service
