/*
 * Runs an external script through the shell to write the dump, and turns any status but zero into
 * an exception that carries the command.
 */
#include "support/stand_in_dump.h"

#include <cstdlib>
#include <stdexcept>
#include <string>

namespace yuesheng::test {

namespace {

std::string shellQuoted(const std::string& s) {
    std::string out = "'";
    // Within single quotes only the quote itself is special to a POSIX shell, so it's becomes
    // 'it'\''s'.
    for (const char c : s)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

} // namespace

void makeStandInDump(const std::filesystem::path& file, long tracks, int seed) {
    const std::string command = shellQuoted(YUESHENG_PYTHON) + " " +
                                shellQuoted(YUESHENG_MAKE_DUMP) + " " + shellQuoted(file.string()) +
                                " --tracks " + std::to_string(tracks) + " --seed " +
                                std::to_string(seed);
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("cannot make a stand-in dump: " + command);
}

} // namespace yuesheng::test
