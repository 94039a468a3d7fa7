/*
 * Turns the arguments into one of three requests and builds the texts that answer two of them;
 * printing and ending are left to the caller.
 */
#include "core/command_line.h"

namespace yuesheng {

ProgramRequest programRequest(const std::vector<std::string_view>& arguments) {
    // Whole arguments are compared: "-platform", "xcb", "-h" passes over two and gives Help, while
    // "--help=x" matches nothing.
    for (const std::string_view a : arguments) {
        if (a == "--help" || a == "-h")
            return ProgramRequest::Help;
        if (a == "--version")
            return ProgramRequest::Version;
    }
    return ProgramRequest::Window;
}

std::string_view programVersion() {
    return YUESHENG_VERSION;
}

std::string helpText(std::string_view serviceHost) {
    // Adjacent literals join before the first + is applied, so that + has a std::string on its
    // right.
    return "Usage: yuesheng [--help | --version]\n"
           "\n"
           "\xE6\x82\xA6\xE5\xA3\xB0\xE6\x8D\x95\xE6\x89\x8B (yuesheng) finds synchronised lyrics "
           "(LRC) of a song and a singer on the\n"
           "lyrics search service at " +
           std::string(serviceHost) +
           ", shows them in its window and saves them as\n"
           ".lrc files. It needs a graphical display (X11 or Wayland).\n"
           "\n"
           "  --help, -h   show this text and end\n"
           "  --version    show the version and end\n"
           "\n"
           "Qt's own options, such as -platform NAME, are passed on to Qt.\n";
}

std::string versionText() {
    return "yuesheng " + std::string(programVersion()) + "\n";
}

} // namespace yuesheng
