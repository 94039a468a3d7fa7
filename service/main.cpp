// yuesheng-service: the lyrics search service of yuesheng, over a folder of LRC files.

#include "lib/dump_store.h"
#include "lib/lyric_service.h"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

int main(int argc, char** argv) {
    using namespace yuesheng::service;
    const CommandLine cl = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
    if (!cl.error.empty()) {
        std::cerr << "yuesheng-service: " << cl.error << "\n(see --help)\n";
        return 2;
    }
    if (cl.help) {
        std::cout << usageText();
        return 0;
    }

    // Block the stop signals in every thread; one thread waits for them and stops the server.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    std::unique_ptr<LyricService> served;
    try {
        served = std::make_unique<LyricService>(cl.options);
    } catch (const DumpError& e) {
        std::cerr << "yuesheng-service: " << e.what() << '\n';
        return 1;
    }
    LyricService& service = *served;
    httplib::Server server;
    service.install(server);
    if (service.bind(server, cl.options.address, cl.options.port) == 0) {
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
    if (cl.options.database)
        std::cerr << "yuesheng-service: serving " << cl.options.database->string()
                  << " after the folder\n";

    std::thread stopper([&] {
        int sig = 0;
        sigwait(&stopSignals, &sig);
        server.stop();
    });
    server.listen_after_bind();
    if (stopper.joinable()) {
        pthread_kill(stopper.native_handle(), SIGTERM); // wakes it when listening ended on its own
        stopper.join();
    }
    return 0;
}
