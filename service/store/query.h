#pragma once
// The search query: split into words, and matched against a song's title and singer, each
// in its folded form (foldedText). Text is UTF-8.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

/// The form a title, a singer or a query's text is matched in (text_forms.h): its
/// compatibility form (full-width letters, digits and blanks become plain ones), ASCII
/// letters in lower case, traditional Chinese characters as simplified ones, then the
/// blanks normalised (normaliseBlanks). For matching only: what is shown stays as stored.
/// An index that keeps folded text says which folding it was made with: bump its version
/// with any change here.
std::string foldedText(std::string_view utf8);

/// How well a song answers a query; lower is better.
enum class MatchRank {
    ExactTitleAndSinger = 0, ///< the query is the title, a blank and the singer
    ExactTitle = 1,          ///< the query is the title
    Partial = 2,             ///< every word occurs in the title or the singer
};

class Query {
  public:
    /// A longer text is no query at all (no words): nobody types it, and each word costs.
    static constexpr std::size_t maxTextBytes = 1024;

    explicit Query(std::string_view utf8);

    /// No words: blanks only, or nothing at all.
    bool empty() const { return m_words.empty(); }
    /// The distinct words, folded, split at blanks (ASCII blank, TAB and the ideographic
    /// blank), in their first order: a word typed twice counts once.
    const std::vector<std::string>& words() const { return m_words; }
    /// All the folded words, repeats too, joined by one blank: foldedText of the text.
    const std::string& normalised() const { return m_normalised; }

    /// nullopt when some word occurs in neither. Both arguments must be foldedText.
    std::optional<MatchRank> rank(std::string_view foldedTitle,
                                  std::string_view foldedSinger) const;

  private:
    std::vector<std::string> m_words;
    std::string m_normalised;
};

/// Runs of blanks collapsed to one ASCII blank, none at either end.
std::string normaliseBlanks(std::string_view utf8);

} // namespace yuesheng::service
