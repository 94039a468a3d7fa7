#pragma once
// The command line of yuesheng-service.

#include "upstream/upstream_options.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace yuesheng::service {

struct ServiceOptions {
    std::filesystem::path folder = ".";
    std::filesystem::path index; ///< the folder's index file; empty: in the per-user cache
    std::string address = "127.0.0.1";
    int port = 0; ///< 0 in a default: the port of the program's default service host
    std::optional<UpstreamOptions> upstream = UpstreamOptions{};
    /// A dump of the public lyrics database, served read-only after the folder.
    std::optional<std::filesystem::path> database;
    /// Host names served besides the loopback ones and the address (--host-name).
    std::vector<std::string> hostNames;
    /// Origins whose web pages may read the API's answers, "*" for any (--allow-origin).
    std::vector<std::string> allowOrigins;
};

/// The port of the program's compiled-in service host (80 when it names none).
int defaultServicePort();

struct CommandLine {
    ServiceOptions options;
    bool help = false;
    std::string error; ///< set when the arguments are wrong
};

/// Reads --folder DIR, --index FILE, --database FILE, --address ADDR, --port N, --upstream
/// URL, --no-upstream, --host-name NAME and --allow-origin ORIGIN (both repeatable) and
/// --help (also in the form
/// --name=value). args excludes the program name.
CommandLine parseCommandLine(const std::vector<std::string>& args);

/// The --help text.
std::string usageText();

} // namespace yuesheng::service
