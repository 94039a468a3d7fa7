// The bare Boost.Beast server of floor_server.h as a program of its own, for bench/balance.sh
// to run beside the service under the same load generator:
//
//   build/bench/floor_server STORE PORT     (serves until SIGINT or SIGTERM)

#include "floor_server.h"

#include <csignal>
#include <iostream>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: floor_server STORE PORT\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    yuesheng::bench::FloorServer server(argv[1], static_cast<unsigned short>(std::atoi(argv[2])));
    std::cerr << "floor_server: on 127.0.0.1:" << server.port() << '\n';
    int sig = 0;
    sigwait(&stop, &sig);
    std::_Exit(0); // the connection threads need not be waited for
}
