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
    std::size_t i = 0;
    while (i < digits.size() && digits[i] == '0')
        ++i;
    if (digits.size() - i > 9)
        return std::nullopt;
    std::int64_t value = 0;
    for (; i < digits.size(); ++i)
        value = value * 10 + (digits[i] - '0');
    return value;
}

std::size_t digitCount(std::int64_t value) {
    std::size_t count = 1;
    for (; value >= 10; value /= 10)
        ++count;
    return count;
}

// value in width digits, leading zeros as needed, written from begin on.
void writeDigits(char* begin, std::size_t width, std::int64_t value) {
    for (char* p = begin + width; p != begin; value /= 10)
        *--p = char('0' + value % 10);
}

void appendPadded(std::string& out, std::int64_t value, std::size_t width) {
    const std::size_t at = out.size();
    out.append(std::max(width, digitCount(value)), '0');
    writeDigits(out.data() + at, out.size() - at, value);
}

// A time tag's fields once shifted.
struct ShiftedTime {
    std::int64_t minutes = 0;
    std::int64_t seconds = 0;
    std::int64_t fraction = 0; // in the tag's own digits, the first three when it has more
    bool atZero = false;       // any digits after the third are zeros now
};

// The fields of tag once shift (in milliseconds, a multiple of the step of the tag's last
// digit) is taken away; nothing when its time stays.
std::optional<ShiftedTime> shiftedTime(const TimeTag& tag, std::int64_t shift) {
    const std::optional<std::int64_t> minutes = fieldValue(tag.minutes);
    const std::optional<std::int64_t> seconds = fieldValue(tag.seconds);
    if (shift == 0 || !minutes || !seconds)
        return std::nullopt;
    const std::size_t digits = tag.fraction.size();
    std::int64_t fractionMs = 0;
    for (std::size_t i = 0; i < 3; ++i)
        fractionMs = fractionMs * 10 + (i < digits ? tag.fraction[i] - '0' : 0);
    const std::int64_t time = (*minutes * 60 + *seconds) * 1000 + fractionMs;

    ShiftedTime out;
    std::int64_t shifted = time - shift;
    if (shifted < 0) {
        const bool restZero =
            digits <= 3 || tag.fraction.find_first_not_of('0', 3) == std::string_view::npos;
        if (time == 0 && restZero)
            return std::nullopt; // there already
        shifted = 0;
        out.atZero = true;
    }
    out.minutes = shifted / 60000;
    out.seconds = shifted / 1000 % 60;
    const std::int64_t ms = shifted % 1000;
    out.fraction = digits == 1 ? ms / 100 : digits == 2 ? ms / 10 : ms;
    return out;
}

// Writes time over the tag at the same length; false, with nothing written, when its
// minutes or seconds need more digits than the tag has.
bool writeInPlace(std::string& line, const TimeTag& tag, const ShiftedTime& time) {
    if (digitCount(time.minutes) > tag.minutes.size() ||
        digitCount(time.seconds) > tag.seconds.size())
        return false;
    // The fields are views of line.
    const auto at = [&](std::string_view field) {
        return line.data() + (field.data() - line.data());
    };
    writeDigits(at(tag.minutes), tag.minutes.size(), time.minutes);
    writeDigits(at(tag.seconds), tag.seconds.size(), time.seconds);
    if (tag.fraction.empty())
        return true;
    char* const fraction = at(tag.fraction);
    const std::size_t head = std::min<std::size_t>(tag.fraction.size(), 3);
    writeDigits(fraction, head, time.fraction);
    if (time.atZero)
        std::fill(fraction + head, fraction + tag.fraction.size(), '0');
    return true;
}

// The tag with time in its place, its fields as wide as they need.
void appendTag(std::string& out, const TimeTag& tag, const ShiftedTime& time) {
    out += '[';
    appendPadded(out, time.minutes, tag.minutes.size());
    out += ':';
    appendPadded(out, time.seconds, tag.seconds.size());
    if (!tag.fraction.empty()) {
        out += '.';
        const std::size_t head = std::min<std::size_t>(tag.fraction.size(), 3);
        appendPadded(out, time.fraction, head);
        if (time.atZero)
            out.append(tag.fraction.size() - head, '0');
        else
            out += tag.fraction.substr(head);
    }
    out += ']';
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

TimeTagShift::TimeTagShift(std::int64_t offsetMs) {
    // Past three fraction digits a whole millisecond leaves the digits after the third
    // as they are.
    constexpr std::int64_t steps[] = {1000, 100, 10, 1};
    for (std::size_t digits = 0; digits < m_shift.size(); ++digits) {
        const std::int64_t step = steps[digits];
        const std::int64_t size = (std::abs(offsetMs) + step / 2) / step * step;
        m_shift[digits] = offsetMs < 0 ? -size : size;
    }
}

void TimeTagShift::apply(std::string& line) const {
    std::size_t at = 0;
    while (at < line.size() && static_cast<unsigned char>(line[at]) <= 32)
        ++at;
    std::string out; // the line, begun once a tag needs more digits than it has
    std::size_t copied = 0;
    for (std::optional<TimeTag> tag = readTimeTag(line, at); tag; tag = readTimeTag(line, at)) {
        const std::int64_t shift = m_shift[std::min<std::size_t>(tag->fraction.size(), 3)];
        if (const std::optional<ShiftedTime> time = shiftedTime(*tag, shift);
            time && !writeInPlace(line, *tag, *time)) {
            out.append(line, copied, at - copied);
            appendTag(out, *tag, *time);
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
