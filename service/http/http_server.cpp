#include "http/http_server.h"

#include "http/host_check.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <sys/resource.h>
#include <thread>

namespace yuesheng::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// How long a refused client may go on sending before its connection is closed: a close
// with its bytes unread would reset the connection and could lose the answer.
constexpr auto lingerTime = std::chrono::seconds(2);
// Descriptors kept free beside the connections: the folder's files, the upstream's sockets.
constexpr std::size_t reservedDescriptors = 64;

bool isWildcard(const std::string& address) {
    return address.empty() || address == "0.0.0.0" || address == "::";
}

std::size_t descriptorsAllowed() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return SIZE_MAX;
    return static_cast<std::size_t>(limit.rlim_cur);
}

} // namespace

struct HttpServer::Impl {
    Impl(Routes r, ServerSettings s, std::function<void(const std::string&)> l)
        : routes(std::move(r)), settings(std::move(s)), log(std::move(l)),
          ioc(static_cast<int>(settings.ioThreads)), handlers(settings.handlerThreads) {
        if (!log)
            log = [](const std::string&) {};
        const std::size_t allowed = descriptorsAllowed();
        const std::size_t fit =
            allowed > 2 * reservedDescriptors ? allowed - reservedDescriptors : allowed / 2;
        cap = std::min(settings.maxConnections, fit);
    }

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

namespace {

// One client connection: reads one request at a time, has it answered on a handler
// thread, writes the answer, and reads the next; so pipelined requests are answered in
// the order sent. Its strand serialises everything but the handler itself.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(tcp::socket socket, HttpServer::Impl& server)
        : m_stream(std::move(socket)), m_server(server),
          // Room for one whole request: the parser refuses past its limits, and a full
          // buffer ends the read, so a connection never holds more than this.
          m_buffer(server.settings.maxHeaderBytes + server.settings.maxBodyBytes + 1024) {
        ++m_server.connections;
    }
    ~Connection() { --m_server.connections; }

    void start() {
        asio::dispatch(m_stream.get_executor(), [self = shared_from_this()] { self->readNext(); });
    }

  private:
    const ServerSettings& settings() const { return m_server.settings; }

    void readNext() {
        m_parser.emplace();
        m_parser->header_limit(static_cast<std::uint32_t>(settings().maxHeaderBytes));
        m_parser->body_limit(settings().maxBodyBytes);
        // One deadline for the whole request, however its bytes trickle in.
        m_stream.expires_after(settings().requestTimeout);
        bhttp::async_read_header(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
    }

    void onHeader(beast::error_code ec) {
        const auto& message = m_parser->get();
        const bool served =
            message.method() == bhttp::verb::get || message.method() == bhttp::verb::head;
        m_version = message.version() ? message.version() : 11;
        if (ec == bhttp::error::header_limit)
            return refuse(requestLineEnded() ? 431 : 414, requestLineEnded()
                                                              ? "request header too large"
                                                              : "request line too long");
        // The declared length is past the limit: the method is known by now.
        if (ec == bhttp::error::body_limit && served)
            return refuse(413, "request body too large");
        if (ec && ec != bhttp::error::body_limit)
            return failed(ec);
        if (static_cast<std::size_t>(std::distance(message.begin(), message.end())) >
            settings().maxHeaders)
            return refuse(431, "too many header fields");
        if (!served)
            return refuse(405, "only GET is served", {{"Allow", "GET, HEAD"}});
        if (m_parser->is_done())
            return onRequest();
        bhttp::async_read(m_stream, m_buffer, *m_parser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec == bhttp::error::body_limit)
                                  return self->refuse(413, "request body too large");
                              if (ec)
                                  return self->failed(ec);
                              self->onRequest();
                          });
    }

    // The parser has taken the request line once it knows the target.
    bool requestLineEnded() const { return !m_parser->get().target().empty(); }

    void failed(beast::error_code ec) {
        // A client that left, went silent or was too slow gets no answer; one that sent
        // what is not HTTP is told so.
        const bool malformed =
            ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
            ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
        if (!malformed)
            return close();
        refuse(400, "bad request");
    }

    void onRequest() {
        auto message = m_parser->release();
        Request request;
        request.method = std::string(message.method_string());
        request.target = std::string(message.target());
        request.path = request.target.substr(0, request.target.find('?'));
        request.host = std::string(message[bhttp::field::host]);
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        request.body = std::move(message.body());
        m_keepAlive = message.keep_alive();
        m_head = message.method() == bhttp::verb::head;
        m_version = message.version();

        if (message.find(bhttp::field::host) == message.end() && m_version >= 11)
            return refuse(400, "bad request");
        if (!isServedHost(request.host, m_server.port, settings().hostNames))
            return send(Response::text(421, "this service does not serve that host"));
        // Off the socket threads: a route may wait on the network or the disk.
        m_stream.expires_never();
        asio::post(m_server.handlers,
                   [self = shared_from_this(), request = std::move(request)]() mutable {
                       self->answer(request);
                   });
    }

    // On a handler thread: nothing may escape it, not even a failed allocation.
    void answer(Request& request) {
        std::optional<Response> response;
        try {
            response = answerOrFailure(request);
        } catch (...) {
            // Not even the failure's answer could be made: the connection just closes.
        }
        try {
            asio::post(m_stream.get_executor(),
                       [self = shared_from_this(), r = std::move(response)]() mutable {
                           if (r)
                               self->send(std::move(*r));
                           else
                               self->close();
                       });
        } catch (...) {
            // The connection goes with its last owner; its socket closes then.
        }
    }

    Response answerOrFailure(Request& request) {
        try {
            return m_server.routes.answer(request);
        } catch (const std::bad_alloc&) {
            // Past the catch the handler's memory has gone: the answer is small.
        } catch (const std::exception& e) {
            m_server.log("request failed: " + std::string(e.what()));
            return Response::text(500, "internal error");
        } catch (...) {
            m_server.log("request failed");
            return Response::text(500, "internal error");
        }
        m_server.log("out of memory while answering " + request.path);
        return Response::text(503, "out of memory, try again");
    }

    void send(Response response, bool thenClose = false) {
        auto message = std::make_shared<bhttp::response<bhttp::string_body>>();
        try {
            message->version(m_version);
            message->result(static_cast<unsigned>(response.status));
            message->set(bhttp::field::content_type, response.contentType);
            for (const auto& [name, value] : response.headers)
                message->set(name, value);
            const bool keepAlive = m_keepAlive && !thenClose;
            message->keep_alive(keepAlive);
            message->content_length(response.body.size());
            if (!m_head)
                message->body() = std::move(response.body);
        } catch (const std::bad_alloc&) {
            return close();
        }
        m_stream.expires_after(settings().writeTimeout);
        bhttp::async_write(
            m_stream, *message,
            [self = shared_from_this(), message, thenClose](beast::error_code ec, std::size_t) {
                if (ec)
                    return self->close();
                if (thenClose || !message->keep_alive())
                    return self->linger();
                self->readNext();
            });
    }

    // Answers and closes: what the client sent after the refused part is never read.
    void refuse(int status, std::string_view text,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        Response r = Response::text(status, text);
        r.headers = std::move(headers);
        m_head = false;
        if (m_version == 0)
            m_version = 11;
        send(std::move(r), true);
    }

    // Ends the sending side, then reads and drops what still comes, for a while, so that
    // the answer reaches the client before the connection goes.
    void linger() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
        m_stream.expires_after(lingerTime);
        drain();
    }

    void drain() {
        m_stream.async_read_some(asio::buffer(m_scratch),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                     if (ec)
                                         return self->close();
                                     self->drain();
                                 });
    }

    void close() {
        beast::error_code ignored;
        m_stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        m_stream.close();
    }

    beast::tcp_stream m_stream;
    HttpServer::Impl& m_server;
    beast::flat_buffer m_buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> m_parser;
    bool m_keepAlive = true;
    bool m_head = false;
    unsigned m_version = 11;
    std::array<char, 4096> m_scratch{};
};

} // namespace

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
    for (int i = 0; i < 4 && socket.read_some(asio::buffer(scratch), ec) > 0;)
        ++i;
    socket.close(ec);
}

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
        acceptFailing = false;
        beast::error_code ignored;
        // Answers go in two writes (head, body): Nagle and delayed ACKs would add 40 ms.
        socket.set_option(tcp::no_delay(true), ignored);
        if (connections.load() >= cap)
            refuseAtCap(socket);
        else
            std::make_shared<Connection>(std::move(socket), *this)->start();
        accept();
    });
}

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
    ioc.stop();
    for (std::thread& t : ioThreads)
        if (t.joinable() && t.get_id() != std::this_thread::get_id())
            t.join();
    handlers.stop();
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
    if (!isWildcard(address))
        s.settings.hostNames.push_back(ip.is_v6() ? "[" + ip.to_string() + "]" : ip.to_string());
    s.accept();
    for (std::size_t i = 0; i < std::max<std::size_t>(1, s.settings.ioThreads); ++i)
        s.ioThreads.emplace_back([&s] {
            // A failed allocation while reading or writing drops that connection (its
            // chain of handlers ends), never the thread or the process.
            for (;;) {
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
