#pragma once
#include <string>
#include <string_view>

namespace yuesheng {

/// The application title: the program file's name without its directory and without
/// anything from its first full stop on, lower case after its first character.
std::string applicationTitle(std::string_view programFile);

/// The text of the error report: the message, followed by a full stop when its last
/// character has a code above that of the full stop. UTF-8 in and out.
std::string errorReportText(std::string_view message);

} // namespace yuesheng
