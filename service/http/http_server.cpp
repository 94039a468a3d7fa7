/*
 * Accepts connections on one io_context that the I/O threads share, turns away those past the cap
 * and hands the rest to serveConnection. listen() binds, queues the first accept and only then
 * starts the threads; from there each finished accept queues the next, directly or after a pause.
 * stop() halts the context, joins the I/O threads and then the handler pool, and wakes whoever
 * waits on the stopped flag, which stateMutex guards.
 */
#include "http/http_server.h"

#include "http/server_impl.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <array>
#include <sys/resource.h>

namespace yuesheng::service::http {

namespace beast = boost::beast;

namespace {

// Descriptors kept free beside the connections: the folder's files, the upstream's sockets.
constexpr std::size_t reservedDescriptors = 64;

bool isWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

// An unlimited or unreadable limit comes back as SIZE_MAX, which in practice leaves the configured
// maximum to decide the cap.
std::size_t descriptorsAllowed() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

// ioc and handlers are sized from settings, not from the moved-from s, so settings must stay
// declared before them in Impl.
HttpServer::Impl::Impl(Routes r, ServerSettings s, std::function<void(const std::string&)> l)
    : routes(std::move(r)), settings(std::move(s)), log(std::move(l)),
      ioc(static_cast<int>(settings.ioThreads)),
      handlers(settings.answerOnIoThreads ? 1 : settings.handlerThreads) {
    if (!log)
        log = [](const std::string&) {};
    // A limit of 1024 descriptors leaves 960 for connections. At 128 or less, taking 64 away could
    // leave few or none, so half is used: 100 gives 50.
    const std::size_t allowed = descriptorsAllowed();
    const std::size_t fit =
        allowed > 2 * reservedDescriptors ? allowed - reservedDescriptors : allowed / 2;
    cap = std::min(settings.maxConnections, fit);
}

// Runs inside the accept handler, so nothing here may block: the socket is made non-blocking and
// the answer gets a single write. Errors are ignored, since the socket is closed anyway.
// Content-Length 21 is the 20 characters of the line and its newline; change them together.
void HttpServer::Impl::refuseAtCap(tcp::socket& socket) {
    static constexpr std::string_view answer =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
        "Content-Length: 21\r\nConnection: close\r\nRetry-After: 1\r\n\r\n"
        "too many connections\n";
    beast::error_code ec;
    socket.non_blocking(true, ec);
    socket.write_some(asio::buffer(answer), ec);
    socket.shutdown(tcp::socket::shutdown_send, ec);
    // What the client already sent, read so that the close does not reset the answer away.
    std::array<char, 4096> scratch;
    // At most four reads, 16 KiB in all, so a client that keeps sending cannot hold up accepting.
    // An error, or nothing left to read, returns 0 and ends the loop sooner.
    for (int i = 0; i < 4 && socket.read_some(asio::buffer(scratch), ec) > 0;)
        ++i;
    socket.close(ec);
}

// One accept is pending at a time. Each new socket gets a strand of its own, so handlers run
// through it do not overlap although several threads run ioc.
void HttpServer::Impl::accept() {
    acceptor.async_accept(asio::make_strand(ioc), [this](beast::error_code ec, tcp::socket socket) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open())
            return;
        if (ec) {
            // Out of descriptors, most likely: try again shortly rather than spin, and
            // say so once, not ten times a second.
            if (!acceptFailing.exchange(true))
                log("cannot accept a connection: " + ec.message());
            acceptRetry.expires_after(std::chrono::milliseconds(100));
            acceptRetry.async_wait([this](beast::error_code waitEc) {
                if (!waitEc)
                    accept();
            });
            return;
        }
        // A success arms the log message again, so the next run of failures is reported once too.
        acceptFailing = false;
        beast::error_code ignored;
        // Answers go in two writes (head, body): Nagle and delayed ACKs would add 40 ms.
        socket.set_option(tcp::no_delay(true), ignored);
        if (connections.load() >= cap)
            refuseAtCap(socket);
        else
            serveConnection(std::move(socket), *this);
        accept();
    });
}

// The first caller does the work; a later or concurrent one waits until it is done. The mutex is
// let go before the joins, so other callers can get in to wait meanwhile.
void HttpServer::Impl::stop() {
    {
        std::unique_lock lock(stateMutex);
        if (stopping) {
            stoppedChanged.wait(lock, [this] { return stopped; });
            return;
        }
        stopping = true;
    }
    asio::post(ioc, [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
        acceptRetry.cancel();
    });
    // Makes run() return without working off what is queued, so open connections do not hold up
    // the joins; a handler already running is still waited for.
    ioc.stop();
    for (std::thread& t : ioThreads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
    handlers.stop();
    // Waits for routes that are running, so a slow one delays stop() by as long as it takes.
    handlers.join();
    std::lock_guard lock(stateMutex);
    stopped = true;
    stoppedChanged.notify_all();
}

HttpServer::HttpServer(Routes routes, ServerSettings settings,
                       std::function<void(const std::string&)> log)
    : m_impl(std::make_unique<Impl>(std::move(routes), std::move(settings), std::move(log))) {}

HttpServer::~HttpServer() {
    stop();
}

// The address must be a numeric one: no name is looked up, so "localhost" gives 0. Each later step
// runs only while ec is clear, and a failure closes the acceptor again.
int HttpServer::listen(const std::string& address, int port) {
    Impl& s = *m_impl;
    beast::error_code ec;
    const auto ip = asio::ip::make_address(address, ec);
    if (ec)
        return 0;
    const tcp::endpoint endpoint(ip, static_cast<unsigned short>(port));
    s.acceptor.open(endpoint.protocol(), ec);
    // Not SO_REUSEPORT: a second service on the port must fail to bind, not share it.
    if (!ec)
        s.acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        s.acceptor.bind(endpoint, ec);
    if (!ec)
        s.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        s.acceptor.close(ec);
        return 0;
    }
    s.port = s.acceptor.local_endpoint().port();
    // A v6 address is kept in brackets, as a Host field writes it: "::2" becomes "[::2]". This and
    // the port are set before the threads start, so no I/O thread sees them change.
    if (!isWildcard(address))
        s.settings.hostNames.push_back(ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string());
    // Must come before the threads: run() returns at once when the context has no work.
    s.accept();
    for (std::size_t i = 0; i < std::max<std::size_t>(1, s.settings.ioThreads); ++i)
        s.ioThreads.emplace_back([&s] {
            // A failed allocation while reading or writing drops that connection (its
            // chain of handlers ends), never the thread or the process.
            for (;;) {
                // After an exception run() may be entered again without a restart. The log call
                // has its own try because building the message can throw as well.
                try {
                    s.ioc.run();
                    return;
                } catch (const std::exception& e) {
                    try {
                        s.log(std::string("connection dropped: ") + e.what());
                    } catch (...) {
                    }
                }
            }
        });
    return s.port;
}

void HttpServer::stop() {
    m_impl->stop();
}

void HttpServer::wait() {
    std::unique_lock lock(m_impl->stateMutex);
    m_impl->stoppedChanged.wait(lock, [this] { return m_impl->stopped; });
}

int HttpServer::port() const {
    return m_impl->port;
}

std::size_t HttpServer::connectionCap() const {
    return m_impl->cap;
}

} // namespace yuesheng::service::http
