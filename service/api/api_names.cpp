#include "api/api_names.h"

#include "core/gbk.h"
#include "store/query.h"

#include <unicode/locid.h>
#include <unicode/translit.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <memory>

namespace yuesheng::service {

namespace {

// Only ASCII, kana, CJK ideographs and Hangul syllables: nothing there has case or an
// accent to drop, so ASCII folding does all (most names this service holds are such).
bool needsOnlyAsciiFolding(std::string_view s) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(s.data());
    const auto length = static_cast<std::int32_t>(s.size());
    for (std::int32_t i = 0; i < length;) {
        UChar32 c = 0;
        U8_NEXT(bytes, i, length, c);
        const bool plain =
            (c >= 0 && c < 0x80) || (c >= 0x3040 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3);
        if (!plain)
            return false;
    }
    return true;
}

// ICU's rules, one instance per thread: a transliterator is not to be shared while it runs.
// Latin-ASCII gives each Latin letter its plain form and typographic punctuation its ASCII
// one (’ as '); other scripts pass through.
std::string latinPlainLower(std::string_view utf8) {
    thread_local const std::unique_ptr<icu::Transliterator> plain = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::Transliterator> t(
            icu::Transliterator::createInstance("Latin-ASCII", UTRANS_FORWARD, status));
        return U_SUCCESS(status) ? std::move(t) : nullptr;
    }();
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    if (plain)
        plain->transliterate(text);
    text.toLower(icu::Locale::getRoot());
    std::string out;
    text.toUTF8String(out);
    return out;
}

constexpr std::string_view readAsBlank = "`~!@#$%^&*()_|+-=?;:\",.<>{}[]\\/";

} // namespace

std::string apiNameKey(std::string_view utf8) {
    // The folding of every match first (width, the Chinese script), then the database's
    // own rules on top.
    const std::string folded = foldedText(utf8);
    const std::string lowered = needsOnlyAsciiFolding(folded) ? folded : latinPlainLower(folded);
    std::string out;
    out.reserve(lowered.size());
    for (std::size_t i = 0; i < lowered.size(); ++i) {
        const char c = lowered[i];
        if (c == '\'')
            continue;
        if (lowered.compare(i, 3, "\xE2\x80\x99") == 0) { // ’, where ICU left it
            i += 2;
            continue;
        }
        out += readAsBlank.find(c) != std::string_view::npos ? ' ' : c;
    }
    return normaliseBlanks(out);
}

} // namespace yuesheng::service
