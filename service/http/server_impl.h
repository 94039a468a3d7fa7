#pragma once
// The server's side that speaks HTTP, shared by http_server.cpp (listening, accepting, the
// cap on connections, stopping) and connection.cpp (one client's requests). Only these
// two include it: the library stays inside the room's .cpp files.

#include "http/http_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace yuesheng::service::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
    Impl(Routes r, ServerSettings s, std::function<void(const std::string&)> l);

    void accept();
    void refuseAtCap(tcp::socket& socket);
    void stop();

    Routes routes;
    ServerSettings settings;
    std::function<void(const std::string&)> log;
    std::size_t cap = 0;
    int port = 0;
    // Before ioc: the connections that ioc's pending work holds count down into it.
    std::atomic<std::size_t> connections{0};

    std::mutex stateMutex;
    std::condition_variable stoppedChanged;
    bool stopping = false;
    bool stopped = false; ///< every thread of the server has ended

    asio::io_context ioc;
    tcp::acceptor acceptor{ioc};
    asio::steady_timer acceptRetry{ioc};
    std::atomic<bool> acceptFailing{false};
    asio::thread_pool handlers;
    std::vector<std::thread> ioThreads;
};

/// Serves one accepted client on its own strand until it closes or the server stops.
void serveConnection(tcp::socket socket, HttpServer::Impl& server);

} // namespace yuesheng::service::http
