#pragma once
// The forms of a text that matching looks through, beside ASCII case (foldedText in
// query.h puts them together): Unicode's compatibility form (NFKC, by ICU: full-width
// letters and digits and the ideographic blank become plain ones) and the Chinese script
// (OpenCC's phrase-level conversions, traditional to simplified and back). Text is UTF-8;
// a byte that begins no well-formed sequence is taken as U+FFFD.
//
// OpenCC's tables are loaded once per process, at the first call that needs them (a few
// milliseconds for t2s, about 30 for s2t), from its data directory (t2s.json, s2t.json and
// their dictionaries: Debian's libopencc-data and libopencc1.1). Its converters are
// read-only once made, so one of each serves every thread. Thread-safe.

#include <stdexcept>
#include <string>
#include <string_view>

namespace yuesheng::service {

/// OpenCC's tables (or ICU's normaliser) cannot be loaded: an installation fault.
class TextFormsError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// The text in NFKC: "ＡＢＣ　１" becomes "ABC 1", "ﬁ" "fi", "①" "1".
std::string compatibilityForm(std::string_view utf8);
/// Traditional characters as simplified ones, phrase by phrase (OpenCC's t2s): "後來"
/// becomes "后来"; every other character is kept.
std::string simplifiedChinese(std::string_view utf8);
/// Whether the text is well-formed UTF-8 of ASCII and the common CJK ideographs only (its
/// own NFKC) in which, ASCII letters lowered, no key of t2s's tables begins: its own
/// simplifiedChinese then, as most titles are, which the folding only lowers and spaces.
bool isOwnFoldedScript(std::string_view utf8);
/// Simplified characters as traditional ones (OpenCC's s2t): "后来" becomes "後來".
std::string traditionalChinese(std::string_view utf8);

/// Loads what the folding needs now (NFKC, t2s), and with traditional s2t as well, so that
/// a missing table is told at start: throws TextFormsError with one line saying which.
void loadTextForms(bool traditional);

} // namespace yuesheng::service
