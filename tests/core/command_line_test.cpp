/*
 * Checks that programRequest answers with the first argument it knows and falls back to Window
 * when it knows none.
 */
#include "core/command_line.h"

#include <gtest/gtest.h>

namespace yuesheng {
namespace {

TEST(CommandLine, RequestOfTheArguments) {
    using R = ProgramRequest;
    struct Row {
        const char* name;
        std::vector<std::string_view> arguments;
        ProgramRequest request;
    };
    // Unknown words are passed over and do not end the scan: "-platform" and "offscreen" come
    // before "--help", which still gives Help.
    const Row rows[] = {
        {"none", {}, R::Window},
        {"--help", {"--help"}, R::Help},
        {"-h", {"-h"}, R::Help},
        {"--version", {"--version"}, R::Version},
        {"the first decides", {"--version", "--help"}, R::Version},
        {"after Qt's options", {"-platform", "offscreen", "--help"}, R::Help},
        {"only whole words", {"--helpme", "-H", "help", "--version=1", "-version"}, R::Window},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(programRequest(r.arguments), r.request);
    }
}

} // namespace
} // namespace yuesheng
