#include "store/text_forms.h"

#include "core/text_codec.h"

#include <opencc/Config.hpp>
#include <opencc/Conversion.hpp>
#include <opencc/ConversionChain.hpp>
#include <opencc/Converter.hpp>
#include <opencc/Dict.hpp>
#include <opencc/Exception.hpp>
#include <opencc/Lexicon.hpp>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

namespace yuesheng::service {

namespace {

bool isAscii(std::string_view s) {
    return std::ranges::all_of(s, [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// The code point at i of well-formed UTF-8; i moves past it.
char32_t decodeAt(std::string_view s, std::size_t& i) {
    const auto lead = static_cast<unsigned char>(s[i++]);
    if (lead < 0x80)
        return lead;
    const int trail = lead >= 0xF0 ? 3 : lead >= 0xE0 ? 2 : 1;
    char32_t c = lead & (0x3F >> trail);
    for (int k = 0; k < trail && i < s.size(); ++k)
        c = c << 6 | (static_cast<unsigned char>(s[i++]) & 0x3F);
    return c;
}

// Text of ASCII and the common CJK ideographs only (most titles), well-formed: its own
// NFKC, since none of them has a decomposition or combines with another.
bool isOwnCompatibilityForm(std::string_view utf8) {
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = utf8SequenceLength(utf8.substr(i));
        if (n == 0)
            return false;
        std::size_t at = i;
        const char32_t c = decodeAt(utf8, at);
        if (c >= 0x80 && !(c >= 0x3400 && c <= 0x4DBF) && !(c >= 0x4E00 && c <= 0x9FFF))
            return false;
        i += n;
    }
    return true;
}

icu::UnicodeString toUnicode(std::string_view utf8) {
    return icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<std::int32_t>(utf8.size())));
}

// Well-formed UTF-8: OpenCC reads past what is not.
std::string wellFormed(std::string_view utf8) {
    if (isValidUtf8(utf8))
        return std::string(utf8);
    std::string out;
    toUnicode(utf8).toUTF8String(out);
    return out;
}

const icu::Normalizer2& nfkc() {
    static const icu::Normalizer2* const normaliser = [] {
        UErrorCode ec = U_ZERO_ERROR;
        const icu::Normalizer2* n = icu::Normalizer2::getNFKCInstance(ec);
        if (U_FAILURE(ec) || !n)
            throw TextFormsError(std::string("cannot load ICU's NFKC data: ") + u_errorName(ec));
        return n;
    }();
    return *normaliser;
}

// One of OpenCC's conversions. With its keys by their first code point (a few
// milliseconds for t2s's 4,000 keys, 40 for s2t's 53,000), a text in which no key starts
// is its own conversion, and costs a scan instead: most titles, which the stores fold.
class ScriptConversion {
  public:
    ScriptConversion(const std::string& config, bool withKeys) {
        try {
            opencc::Config loader;
            m_converter = loader.NewFromFile(config);
            if (!withKeys)
                return;
            for (const opencc::ConversionPtr& step :
                 m_converter->GetConversionChain()->GetConversions()) {
                const opencc::LexiconPtr lexicon = step->GetDict()->GetLexicon();
                for (const std::unique_ptr<opencc::DictEntry>& entry : *lexicon) {
                    const std::string key = entry->Key();
                    std::size_t at = 0;
                    if (key.empty() || !isValidUtf8(key))
                        continue;
                    const char32_t first = decodeAt(key, at);
                    m_keys[first].push_back(key.substr(at));
                    if (first < m_starts.size())
                        m_starts[first] = true;
                }
            }
        } catch (const opencc::Exception& e) {
            throw TextFormsError("cannot load OpenCC's conversion " + config + ": " + e.what());
        }
    }

    std::string operator()(std::string_view utf8) const {
        if (isAscii(utf8))
            return std::string(utf8);
        const std::string text = wellFormed(utf8);
        if (!mayChange(text))
            return text;
        // OpenCC stops at a NUL: each piece between them on its own.
        std::string out;
        for (std::size_t at = 0;;) {
            const std::size_t nul = std::min(text.find('\0', at), text.size());
            out += m_converter->Convert(text.substr(at, nul - at));
            if (nul == text.size())
                return out;
            out += '\0';
            at = nul + 1;
        }
    }

    /// Whether a key of the tables begins with c (true when the keys are not known).
    bool startsAKey(char32_t c) const {
        return m_keys.empty() || (c < m_starts.size() ? m_starts[c] : m_keys.contains(c));
    }

  private:
    // Whether a key of the tables occurs in the text: only there can OpenCC change it.
    bool mayChange(std::string_view text) const {
        if (m_keys.empty())
            return true;
        for (std::size_t i = 0; i < text.size();) {
            const char32_t c = decodeAt(text, i);
            if (!startsAKey(c))
                continue;
            const auto keys = m_keys.find(c);
            if (keys == m_keys.end())
                continue;
            const std::string_view after = text.substr(i);
            if (std::ranges::any_of(
                    keys->second, [&](const std::string& rest) { return after.starts_with(rest); }))
                return true;
        }
        return false;
    }

    opencc::ConverterPtr m_converter;
    /// The keys of the tables by their first code point: the rest of each.
    std::unordered_map<char32_t, std::vector<std::string>> m_keys;
    /// Of the code points below the third plane (where the keys are, but a few), those that
    /// some key begins with: a bit each rather than a lookup in m_keys.
    std::vector<bool> m_starts = std::vector<bool>(0x30000);
};

const ScriptConversion& toSimplified() {
    static const ScriptConversion conversion("t2s.json", true);
    return conversion;
}

const ScriptConversion& toTraditional() {
    // Only for the forms of a query asked online: one text a search.
    static const ScriptConversion conversion("s2t.json", false);
    return conversion;
}

} // namespace

std::string compatibilityForm(std::string_view utf8) {
    if (isOwnCompatibilityForm(utf8))
        return std::string(utf8);
    UErrorCode ec = U_ZERO_ERROR;
    const icu::UnicodeString normal = nfkc().normalize(toUnicode(utf8), ec);
    if (U_FAILURE(ec))
        return wellFormed(utf8); // out of memory: the text as it is
    std::string out;
    normal.toUTF8String(out);
    return out;
}

bool isOwnFoldedScript(std::string_view utf8) {
    const ScriptConversion& t2s = toSimplified();
    for (std::size_t i = 0; i < utf8.size();) {
        const std::size_t n = utf8SequenceLength(utf8.substr(i));
        if (n == 0)
            return false;
        std::size_t at = i;
        char32_t c = decodeAt(utf8, at);
        if (c >= 'A' && c <= 'Z')
            c += 'a' - 'A';
        if (c >= 0x80 && !(c >= 0x3400 && c <= 0x4DBF) && !(c >= 0x4E00 && c <= 0x9FFF))
            return false;
        if (t2s.startsAKey(c))
            return false;
        i += n;
    }
    return true;
}

std::string simplifiedChinese(std::string_view utf8) {
    return toSimplified()(utf8);
}

std::string traditionalChinese(std::string_view utf8) {
    return toTraditional()(utf8);
}

void loadTextForms(bool traditional) {
    nfkc();
    toSimplified();
    if (traditional)
        toTraditional();
}

} // namespace yuesheng::service
