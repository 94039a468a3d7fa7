#pragma once
// The server's side that speaks HTTP, shared by http_server.cpp (listening, accepting, the
// cap on connections, stopping) and connection.cpp (one client's requests). Only these
// two include it: the library stays inside the room's .cpp files.

#include "http/http_server.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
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
    /// One socket thread and the loop it alone runs. A connection stays on one loop for
    /// good: its request read, answered (answerOnIoThreads) and its answer written on one
    /// thread, with no hand-off to a sleeping thread and back, as a loop that several
    /// threads run makes at each step.
    struct Loop {
        std::atomic<std::size_t> connections{0}; // before ioc: its pending work counts down here
        asio::io_context ioc{1};
        asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
        std::thread thread;
    };

    Impl(Routes r, ServerSettings s, std::function<void(const std::string&)> l);

    void accept();
    /// The loop with the fewest connections, for the next one accepted.
    Loop& quietestLoop();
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

    // Accepting on a thread of its own: a new client never waits behind a route.
    asio::io_context acceptIoc{1};
    tcp::acceptor acceptor{acceptIoc};
    asio::steady_timer acceptRetry{acceptIoc};
    std::atomic<bool> acceptFailing{false};
    std::thread acceptThread;
    std::vector<std::unique_ptr<Loop>> loops;
    // After the loops: what its queue still holds goes first, with the sockets on them.
    asio::thread_pool handlers;
};

/// Serves one accepted client on its loop until it closes or the server stops.
void serveConnection(tcp::socket socket, HttpServer::Impl& server, HttpServer::Impl::Loop& loop);

} // namespace yuesheng::service::http
