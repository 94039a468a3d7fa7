#pragma once
// The LRC a store serves for lyrics that came without tags of their own (the public
// database's synced lyrics): [ti:], [ar:] and [al:] from the record's fields on top.

#include <string>
#include <string_view>

namespace yuesheng::service {

/// The tags, then syncedLyrics, ending in a line break. A bracket in a field becomes a
/// parenthesis and a control character a blank, so that no field ends its tag early.
std::string taggedLrc(std::string_view title, std::string_view artist, std::string_view album,
                      std::string_view syncedLyrics);

} // namespace yuesheng::service
