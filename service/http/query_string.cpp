/*
 * Finds one parameter in a raw request target. The query is cut out between '?' and '#' and split
 * at '&' and '=' first, and only then decoded, so an escaped %26 or %3D stays part of its name or
 * value.
 */
#include "http/query_string.h"

#include "core/text_codec.h"

namespace yuesheng::service::http {

namespace {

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
        if (s[i] == '+') {
            out += ' ';
            continue;
        }
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        // Both digits must exist: "%4" at the end is refused, while "%41" passes and gives 4 * 16
        // + 1 = 65, 'A'.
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
        // A name with a broken escape decodes to nullopt, which equals no name, so that pair is
        // passed over instead of failing the lookup.
        if (percentDecode(pair.substr(0, eq)) != name)
            continue;
        if (eq == std::string_view::npos)
            return std::string();
        // The first pair of that name decides: when its value is broken, a later duplicate is not
        // tried.
        std::optional<std::string> value = percentDecode(pair.substr(eq + 1));
        if (!value || !isValidUtf8(*value))
            return std::nullopt;
        return value;
    }
    return std::string();
}

} // namespace yuesheng::service::http
