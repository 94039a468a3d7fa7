#include "core/lrc_time_tags.h"

#include "core/gbk.h"

#include <algorithm>
#include <cstdlib>

namespace yuesheng {

namespace {

std::size_t digitsEnd(std::string_view s, std::size_t i) {
    while (i < s.size() && isAsciiDigit(s[i]))
        ++i;
    return i;
}

// The digits from i on, when there is at least one: where they end.
std::optional<std::size_t> someDigits(std::string_view s, std::size_t i) {
    const std::size_t end = digitsEnd(s, i);
    if (end == i || end >= s.size())
        return std::nullopt; // no digit, or nothing after them for the tag to go on with
    return end;
}

// The value of a field of digits with at most 9 significant ones.
std::optional<std::int64_t> fieldValue(std::string_view digits) {
    digits.remove_prefix(std::min(digits.find_first_not_of('0'), digits.size()));
    if (digits.size() > 9)
        return std::nullopt;
    std::int64_t value = 0;
    for (const char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
    const std::string digits = std::to_string(value);
    if (digits.size() < width)
        out.append(width - digits.size(), '0');
    out += digits;
}

// The text inside the brackets of tag once offsetMs is applied, or nothing when its time
// stays.
std::optional<std::string> shiftedTag(const TimeTag& tag, std::int64_t offsetMs) {
    const std::size_t digits = tag.fraction.size();
    // The step of the tag's last digit, in milliseconds; past three digits, a whole
    // millisecond leaves the digits after the third as they are.
    const std::int64_t step = digits >= 3 ? 1 : digits == 2 ? 10 : digits == 1 ? 100 : 1000;
    const std::int64_t size = (std::abs(offsetMs) + step / 2) / step * step;
    const std::int64_t shift = offsetMs < 0 ? -size : size;
    const std::optional<std::int64_t> minutes = fieldValue(tag.minutes);
    const std::optional<std::int64_t> seconds = fieldValue(tag.seconds);
    if (shift == 0 || !minutes || !seconds)
        return std::nullopt;

    const std::string_view head = tag.fraction.substr(0, 3);
    const std::string_view rest = tag.fraction.substr(head.size());
    std::int64_t fractionMs = 0;
    for (std::size_t i = 0; i < 3; ++i)
        fractionMs = fractionMs * 10 + (i < head.size() ? head[i] - '0' : 0);
    const std::int64_t time = (*minutes * 60 + *seconds) * 1000 + fractionMs;
    std::int64_t shifted = time - shift;
    const bool atZero = shifted < 0;
    if (atZero) {
        if (time == 0 && rest.find_first_not_of('0') == std::string_view::npos)
            return std::nullopt; // there already
        shifted = 0;
    }

    std::string out;
    appendPadded(out, shifted / 60000, tag.minutes.size());
    out += ':';
    appendPadded(out, shifted / 1000 % 60, tag.seconds.size());
    if (digits == 0)
        return out;
    out += '.';
    const std::int64_t ms = shifted % 1000;
    if (digits < 3) {
        appendPadded(out, ms / step, digits);
        return out;
    }
    appendPadded(out, ms, 3);
    if (atZero)
        out.append(rest.size(), '0');
    else
        out += rest;
    return out;
}

} // namespace

std::optional<TimeTag> readTimeTag(std::string_view s, std::size_t at) {
    if (at >= s.size() || s[at] != '[')
        return std::nullopt;
    TimeTag tag;
    const std::optional<std::size_t> minutesEnd = someDigits(s, at + 1);
    if (!minutesEnd || s[*minutesEnd] != ':')
        return std::nullopt;
    tag.minutes = s.substr(at + 1, *minutesEnd - at - 1);
    const std::optional<std::size_t> secondsEnd = someDigits(s, *minutesEnd + 1);
    if (!secondsEnd)
        return std::nullopt;
    tag.seconds = s.substr(*minutesEnd + 1, *secondsEnd - *minutesEnd - 1);
    std::size_t i = *secondsEnd;
    if (s[i] == '.') {
        const std::optional<std::size_t> fractionEnd = someDigits(s, i + 1);
        if (!fractionEnd)
            return std::nullopt;
        tag.fraction = s.substr(i + 1, *fractionEnd - i - 1);
        i = *fractionEnd;
    }
    if (s[i] != ']')
        return std::nullopt;
    tag.end = i + 1;
    return tag;
}

OffsetTag readOffsetTag(std::string_view t) {
    constexpr std::string_view name = "[offset:";
    OffsetTag tag;
    if (t.size() < name.size() || !equalsAsciiFolded(t.substr(0, name.size()), name))
        return tag;
    tag.found = true;
    // A ']' that is a trail byte has its lead byte in the value, which no number holds.
    const std::size_t close = t.find(']', name.size());
    if (close == std::string_view::npos)
        return tag;
    std::string_view value = trimControls(t.substr(name.size(), close - name.size()));
    const bool negative = !value.empty() && value.front() == '-';
    if (!value.empty() && (value.front() == '+' || value.front() == '-'))
        value.remove_prefix(1);
    if (value.empty())
        return tag;
    std::int64_t ms = 0;
    for (const char c : value) {
        if (!isAsciiDigit(c))
            return tag;
        ms = ms * 10 + (c - '0');
        if (ms > maxOffsetMs)
            return tag;
    }
    tag.ms = negative ? -ms : ms;
    return tag;
}

void shiftTimeTags(std::string& line, std::int64_t offsetMs) {
    std::size_t at = 0;
    while (at < line.size() && static_cast<unsigned char>(line[at]) <= 32)
        ++at;
    std::string out; // built only once a tag changes
    std::size_t copied = 0;
    for (std::optional<TimeTag> tag = readTimeTag(line, at); tag; tag = readTimeTag(line, at)) {
        if (const std::optional<std::string> shifted = shiftedTag(*tag, offsetMs)) {
            out.append(line, copied, at - copied).append(1, '[').append(*shifted).append(1, ']');
            copied = tag->end;
        }
        at = tag->end;
    }
    if (copied == 0)
        return;
    out.append(line, copied);
    line = std::move(out);
}

} // namespace yuesheng
