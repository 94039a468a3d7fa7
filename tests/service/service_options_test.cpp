/*
 * Checks how command-line arguments turn into the service's options, without starting a service.
 * parseCommandLine() reports everything in the value it returns: error is empty when the arguments
 * are good and otherwise holds the message, so a test reads either the options or that text.
 */
#include "service/service_options.h"

#include "core/search.h"

#include <gtest/gtest.h>

namespace yuesheng::service {
namespace {

TEST(ServiceOptions, DefaultsListenOnLoopbackAtTheProgramsPort) {
    const CommandLine cl = parseCommandLine({});
    EXPECT_TRUE(cl.error.empty());
    EXPECT_EQ(cl.options.address, "127.0.0.1");
    const std::string_view host = defaultServiceHost();
    // The expected port is cut from the program's default host, after its last colon, so the two
    // defaults cannot drift apart unnoticed.
    EXPECT_EQ(std::to_string(cl.options.port), host.substr(host.rfind(':') + 1));
    EXPECT_EQ(cl.options.folder, ".");
    // Has to be an ASSERT: the upstream is optional, and the lines after it dereference it.
    ASSERT_TRUE(cl.options.upstream);
    EXPECT_EQ(cl.options.upstream->baseUrl, "https://lrclib.net");
    EXPECT_EQ(cl.options.upstream->connectTimeout, std::chrono::seconds(2));
    EXPECT_EQ(cl.options.upstream->totalTimeout, std::chrono::seconds(8));
}

TEST(ServiceOptions, Arguments) {
    // Mixes both spellings, "--port=8080" in one argument and "--folder" with its value in the
    // next.
    const CommandLine cl = parseCommandLine({"--folder", "/srv/lrc", "--port=8080", "--address",
                                             "0.0.0.0", "--upstream", "http://127.0.0.1:9/"});
    EXPECT_TRUE(cl.error.empty()) << cl.error;
    EXPECT_EQ(cl.options.folder, "/srv/lrc");
    EXPECT_EQ(cl.options.port, 8080);
    EXPECT_EQ(cl.options.address, "0.0.0.0");
    ASSERT_TRUE(cl.options.upstream);
    // The slash at the end of the given address is dropped, so a path that starts with one can be
    // appended without doubling it.
    EXPECT_EQ(cl.options.upstream->baseUrl, "http://127.0.0.1:9");
    EXPECT_FALSE(cl.options.database);
    EXPECT_EQ(parseCommandLine({"--database=/srv/db.sqlite3"}).options.database, "/srv/db.sqlite3");

    // A repeated --allow-origin adds to the list in the order given and does not replace the
    // earlier value; "*" is kept as one entry among the others.
    EXPECT_EQ(parseCommandLine({"--allow-origin", "https://player.example", "--allow-origin=*",
                                "--allow-origin", "http://127.0.0.1:8080"})
                  .options.allowOrigins,
              (std::vector<std::string>{"https://player.example", "*", "http://127.0.0.1:8080"}));
    EXPECT_TRUE(parseCommandLine({}).options.allowOrigins.empty()) << "no page reads by default";

    EXPECT_FALSE(parseCommandLine({"--no-upstream"}).options.upstream);
    EXPECT_TRUE(parseCommandLine({"--help"}).help);
    EXPECT_NE(usageText().find("--no-upstream"), std::string::npos);
}

TEST(ServiceOptions, WrongArgumentsAreNamed) {
    struct Row {
        std::vector<std::string> args;
        const char* error;
    };
    // 0 and 70000 lie just outside and far outside the port range, and "80x" shows that the whole
    // text must be a number, not only its leading digits. An option at the end of the arguments
    // has no value to take. An origin is scheme, host and port, so one with a path is refused.
    // --help takes no value, which makes "--help=1" unknown as a whole.
    const Row rows[] = {
        {{"--port", "0"}, "--port needs a number from 1 to 65535, not \"0\""},
        {{"--port", "80x"}, "--port needs a number from 1 to 65535, not \"80x\""},
        {{"--port=70000"}, "--port needs a number from 1 to 65535, not \"70000\""},
        {{"--folder"}, "--folder needs a value"},
        {{"--database"}, "--database needs a value"},
        {{"--upstream", "ftp://x"},
         "--upstream needs an http:// or https:// address, not \"ftp://x\""},
        {{"--allow-origin", "player.example"},
         "--allow-origin needs an origin such as https://player.example, or *, not "
         "\"player.example\""},
        {{"--allow-origin", "https://player.example/app"},
         "--allow-origin needs an origin such as https://player.example, or *, not "
         "\"https://player.example/app\""},
        {{"--verbose"}, "unknown argument \"--verbose\""},
        {{"--help=1"}, "unknown argument \"--help=1\""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.error);
        // Compares the complete message, so a change of wording has to be made in these rows too.
        EXPECT_EQ(parseCommandLine(r.args).error, r.error);
    }
}

} // namespace
} // namespace yuesheng::service
