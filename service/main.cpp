// yuesheng-service: the lyrics search service of yuesheng, over a folder of LRC files.

#include "dump/dump_store.h"
#include "service/import_command.h"
#include "service/lyric_service.h"
#include "store/text_forms.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <sys/resource.h>

namespace {

// Each client connection holds a descriptor: allow as many as the hard limit lets.
void raiseDescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

} // namespace

int main(int argc, char** argv) {
    using namespace yuesheng::service;
    if (argc > 1 && std::string_view(argv[1]) == "import")
        return runImportCommand(std::vector<std::string>(argv + 2, argv + argc));
    const CommandLine cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!cl.error.empty()) {
        std::cerr << "yuesheng-service: " << cl.error << "\n(see --help)\n";
        return 2;
    }
    if (cl.help) {
        std::cout << usageText();
        return 0;
    }

    // Block the stop signals in every thread; this one waits for them and stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);
    raiseDescriptorLimit();

    std::unique_ptr<LyricService> served;
    try {
        // Before the folder's index, which folds every title with them; s2t for the forms
        // of a query the upstream is asked in.
        loadTextForms(cl.options.upstream.has_value());
        served = std::make_unique<LyricService>(cl.options);
    } catch (const std::exception& e) { // a dump that is none, no index anywhere, no tables
        std::cerr << "yuesheng-service: " << e.what() << '\n';
        return 1;
    }
    LyricService& service = *served;
    http::Routes routes;
    service.addRoutes(routes);
    http::HttpServer server(std::move(routes), serverSettings(cl.options), logToStderr);
    if (server.listen(cl.options.address, cl.options.port) == 0) {
        std::cerr << "yuesheng-service: cannot listen on " << cl.options.address << ':'
                  << cl.options.port << '\n';
        return 1;
    }
    std::cerr << "yuesheng-service: " << service.index().size() << " songs in "
              << cl.options.folder.string() << ", on http://" << cl.options.address << ':'
              << cl.options.port << '\n'
              << "yuesheng-service: "
              << (cl.options.upstream
                      ? "asking " + cl.options.upstream->baseUrl + " after the folder"
                      : std::string("folder only"))
              << '\n';
    if (cl.options.database && service.dump())
        std::cerr << "yuesheng-service: serving " << cl.options.database->string()
                  << " after the folder\n";

    int sig = 0;
    sigwait(&stopSignals, &sig);
    server.stop();
    return 0;
}
