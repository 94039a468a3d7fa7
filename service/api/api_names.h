#pragma once
// Names as the public lyrics database compares them in a lookup by name (/api/get): both
// the name asked for and the record's are folded the same way first, so that a client's
// tags find the record whatever their case, accents, punctuation and blanks.

#include <string>
#include <string_view>

namespace yuesheng::service {

/// The name folded for comparison: folded as every match is (foldedText: width, ASCII
/// case, traditional characters as simplified ones), then Latin letters without their
/// diacritics (é as e, ß as ss, ł as l), lower case (every script that has case), the
/// punctuation `~!@#$%^&*()_|+-=?;:",.<>{}[]\/ read as blanks, apostrophes (' and ’)
/// dropped, and runs of blanks as one, none at either end. UTF-8 in and out. Thread-safe.
std::string apiNameKey(std::string_view utf8);

} // namespace yuesheng::service
