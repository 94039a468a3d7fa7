#pragma once
// The bracketed tags of an LRC line that carry time: time tags such as [01:02.50], and the
// [offset:N] tag that moves all of them.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yuesheng {

/// A time tag as written: '[', minutes, ':', seconds, an optional '.' and fraction, ']';
/// each field one or more ASCII digits.
struct TimeTag {
    std::string_view minutes;
    std::string_view seconds;
    std::string_view fraction; ///< without its '.'; empty when the tag has none
    std::size_t end = 0;       ///< the position after the ']'
};

/// The time tag that begins at byte at of s, if one does. s[at] must be a character of
/// its own (not a trail byte); the tag itself is ASCII, so no trail byte is taken for it.
std::optional<TimeTag> readTimeTag(std::string_view s, std::size_t at);

/// The largest offset taken, in milliseconds either way: under 100 minutes, the reach of
/// a time tag with two minute digits. A larger one is too large to mean anything.
constexpr std::int64_t maxOffsetMs = 5'999'999;

/// An [offset:N] tag at the start of t (trimmed text): the name in any ASCII case, N in
/// milliseconds between the ':' and the first ']', blanks around it allowed.
struct OffsetTag {
    bool found = false;             ///< t begins with "[offset:"
    std::optional<std::int64_t> ms; ///< N, when it is a whole number no larger than maxOffsetMs
};
OffsetTag readOffsetTag(std::string_view t);

/// An offset as applied to time tags: a positive one makes them earlier, a negative one
/// later, none goes below zero. Each tag keeps its form: the shift is rounded to the step
/// of the tag's last digit (a whole second when it has no fraction; a half away from
/// zero), the fraction keeps its number of digits, minutes and seconds keep at least
/// theirs (minutes take more past 99). A tag whose time does not change, or whose minutes
/// or seconds have more than 9 significant digits, keeps its bytes.
class TimeTagShift {
  public:
    explicit TimeTagShift(std::int64_t offsetMs = 0);

    bool movesAny() const { return m_shift[3] != 0; }

    /// Applies the shift to the time tags that line begins with (after any bytes <= 32).
    void apply(std::string& line) const;

  private:
    // By the number of fraction digits, three standing for three or more.
    std::array<std::int64_t, 4> m_shift{};
};

} // namespace yuesheng
