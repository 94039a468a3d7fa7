/*
 * Turns the argument list into a CommandLine and writes the help text. parseCommandLine reads from
 * left to right over the defaults and returns at the first wrong argument with error set, so the
 * options are complete only when error is empty. A repeated single-value option keeps its last
 * value, while host names and origins add up. Values are checked for their form only; no file is
 * opened and no address looked up here.
 */
#include "service/service_options.h"

#include "core/search.h"

#include <charconv>

namespace yuesheng::service {

namespace {

// The whole text must be a number. "80x" fails because reading stops before the end, an empty text
// and "99999999999" fail through ec, and 0, -1 and 65536 fail the range check.
std::optional<int> parsePort(std::string_view s) {
    int port = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), port);
    if (ec != std::errc() || end != s.data() + s.size() || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

// "*", or a web origin: http:// or https://, a host, maybe a port, nothing after.
bool isOrigin(std::string_view s) {
    if (s == "*")
        return true;
    for (const std::string_view scheme : {"http://", "https://"}) {
        if (!s.starts_with(scheme))
            continue;
        const std::string_view host = s.substr(scheme.size());
        return !host.empty() && host.find_first_of("/?# \t") == std::string_view::npos;
    }
    return false;
}

} // namespace

int defaultServicePort() {
    const std::string_view host = defaultServiceHost();
    // Searches from the end, so the text after the last colon is taken as the port: HOST:8080
    // gives 8080. Text there that is no valid port falls back to 80, as a missing colon does.
    const auto colon = host.rfind(':');
    if (colon == std::string_view::npos)
        return 80;
    return parsePort(host.substr(colon + 1)).value_or(80);
}

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine cl;
    // ServiceOptions starts with port 0, so the real default is put in before the loop, where
    // --port can still replace it.
    cl.options.port = defaultServicePort();
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A copy, because the split below shortens it; args[i] stays whole for the
        // unknown-argument message.
        std::string name = args[i];
        std::optional<std::string> value;
        if (const auto eq = name.find('='); name.starts_with("--") && eq != std::string::npos) {
            value = name.substr(eq + 1);
            name.resize(eq);
        }
        // Gives the value after =, even an empty one, or else the next argument, whatever it looks
        // like. Moving i on keeps the loop from reading that argument again as an option. With
        // neither, it sets error and the caller returns at once. Call it once per option, as a
        // second call could use up another argument.
        const auto takeValue = [&]() -> std::optional<std::string> {
            if (value)
                return value;
            if (i + 1 < args.size())
                return args[++i];
            cl.error = name + " needs a value";
            return std::nullopt;
        };
        // With a value attached, as in --help=yes, this does not match and the argument ends as
        // unknown. Help does not stop the loop: a wrong argument after it still sets error, which
        // main looks at before help.
        if ((name == "--help" || name == "-h") && !value) {
            cl.help = true;
        } else if (name == "--no-upstream" && !value) {
            // Upstream is on by default, so this empties it. Between --upstream and --no-upstream
            // the later one wins.
            cl.options.upstream.reset();
        } else if (name == "--folder") {
            const auto v = takeValue();
            if (!v)
                return cl;
            cl.options.folder = *v;
        } else if (name == "--index") {
            const auto v = takeValue();
            if (!v)
                return cl;
            cl.options.index = *v;
        } else if (name == "--database") {
            const auto v = takeValue();
            if (!v)
                return cl;
            cl.options.database = *v;
        } else if (name == "--address") {
            const auto v = takeValue();
            if (!v)
                return cl;
            cl.options.address = *v;
        } else if (name == "--port") {
            const auto v = takeValue();
            if (!v)
                return cl;
            const auto port = parsePort(*v);
            if (!port) {
                cl.error = "--port needs a number from 1 to 65535, not \"" + *v + "\"";
                return cl;
            }
            cl.options.port = *port;
        } else if (name == "--host-name") {
            const auto v = takeValue();
            if (!v)
                return cl;
            // A bracketed IPv6 address has colons; a name with a port never matches.
            if (v->empty() || v->find_first_of(" \t/") != std::string::npos ||
                (!v->starts_with('[') && v->find(':') != std::string::npos)) {
                // So localhost:8080 and a bare ::1 are refused, while [::1] passes.
                cl.error = "--host-name needs a host name, not \"" + *v + "\"";
                return cl;
            }
            cl.options.hostNames.push_back(*v);
        } else if (name == "--allow-origin") {
            const auto v = takeValue();
            if (!v)
                return cl;
            if (!isOrigin(*v)) {
                cl.error = "--allow-origin needs an origin such as https://player.example, or *, "
                           "not \"" +
                           *v + "\"";
                return cl;
            }
            // Added as typed, duplicates included; a * does not replace origins given before it.
            cl.options.allowOrigins.push_back(*v);
        } else if (name == "--upstream") {
            const auto v = takeValue();
            if (!v)
                return cl;
            if (!v->starts_with("http://") && !v->starts_with("https://")) {
                cl.error = "--upstream needs an http:// or https:// address, not \"" + *v + "\"";
                return cl;
            }
            std::string base = *v;
            while (base.ends_with('/'))
                base.pop_back();
            // Must come before baseUrl is set, since an earlier --no-upstream may have left the
            // optional empty. It also puts the other upstream settings back to their defaults.
            cl.options.upstream = UpstreamOptions{};
            cl.options.upstream->baseUrl = base;
        } else {
            cl.error = "unknown argument \"" + args[i] + "\"";
            return cl;
        }
    }
    return cl;
}

// Takes the defaults it prints from freshly made option structs, so the text follows a change made
// there. The port is the exception: its struct default is 0, so defaultServicePort is asked
// instead. The timeouts are divided by 1000 in whole numbers to print seconds, so 2500 would show
// as 2.
std::string usageText() {
    const ServiceOptions defaults;
    const UpstreamOptions upstream;
    return "Usage: yuesheng-service [options]\n"
           "       yuesheng-service import DUMP STORE [options]   (see import --help)\n"
           "Serves a folder of .lrc files as the lyrics search service of yuesheng:\n"
           "  GET /lyric.so?query=WORDS  a page of the songs whose title or singer hold\n"
           "                             every word (case, width and simplified or\n"
           "                             traditional characters aside), best first\n"
           "  GET /lrc/N.lrc             the file of result N, as stored\n"
           "  GET /db/N.lrc              the synced lyrics of track N of the --database dump\n"
           "  GET /lrclib/N.lrc          the synced lyrics of upstream record N, tagged,\n"
           "                             once a page of this service has listed it\n"
           "  GET /api/search?q=WORDS, /api/get?track_name=..&artist_name=.., /api/get/ID\n"
           "                             the public lyrics database's JSON API over the\n"
           "                             folder and the dump (read-only: publishing and\n"
           "                             flagging get 403)\n"
           "\n"
           "Options:\n"
           "  --folder DIR     the folder of .lrc files (default: the current folder);\n"
           "                   files added later are found without a restart\n"
           "  --index FILE     keep the folder's index in FILE (default: a file in\n"
           "                   $XDG_CACHE_HOME/yuesheng/, else ~/.cache/yuesheng/)\n"
           "  --database FILE  also serve this dump of the public lyrics database (one SQLite\n"
           "                   file), read in place and never written, after the folder;\n"
           "                   its search index is built once, in the background, beside\n"
           "                   the folder's index; or a store made from a dump by import,\n"
           "                   which answers as that dump did and needs nothing beside it\n"
           "  --address ADDR   the address to listen on (default: " +
           defaults.address + ")\n" + "  --port N         the port to listen on (default: " +
           std::to_string(defaultServicePort()) +
           ")\n"
           "  --upstream URL   also search this public lyrics database (LRCLIB API) and list\n"
           "                   its answers after the folder's (default: " +
           upstream.baseUrl +
           ");\n"
           "                   gives up after " +
           std::to_string(upstream.connectTimeout.count() / 1000) + " s connecting, " +
           std::to_string(upstream.totalTimeout.count() / 1000) +
           " s in all;\n"
           "                   when it fails, the folder's results come as ever\n"
           "  --no-upstream    search the folder only; nothing leaves this machine\n"
           "  --host-name NAME also answer requests that name this host (repeatable);\n"
           "                   others than 127.0.0.1, localhost, [::1] and the address\n"
           "                   get 421, so that no web page can reach the service\n"
           "                   under a name of its own\n"
           "  --allow-origin ORIGIN  let web pages of this origin (https://player.example;\n"
           "                   * for any) read /api/ answers (CORS; repeatable); without\n"
           "                   it no page of another origin can read them\n"
           "  --help           show this text\n";
}

} // namespace yuesheng::service
