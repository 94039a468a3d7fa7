#pragma once
// What the program is asked on its command line, and what it answers on the terminal.

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng {

enum class ProgramRequest {
    Window,  ///< open the window; Qt reads its own options (-platform NAME, ...)
    Help,    ///< --help or -h: the help text, no window
    Version, ///< --version: the version, no window
};

/// The request of the arguments after the program's name: the first --help, -h or
/// --version decides; any other argument is left to Qt.
ProgramRequest programRequest(const std::vector<std::string_view>& arguments);

/// The compiled-in version, e.g. "0.1.0".
std::string_view programVersion();

/// What --help prints: usage, what the program does, the options (UTF-8, ends in '\n').
std::string helpText(std::string_view serviceHost);
/// What --version prints: "yuesheng 0.1.0\n".
std::string versionText();

} // namespace yuesheng
