#include "http/host_check.h"
#include "http/request_target.h"
#include "http/server_impl.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <array>
#include <optional>

namespace yuesheng::service::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// How long a refused client may go on sending before its connection is closed: a close
// with its bytes unread would reset the connection and could lose the answer.
constexpr auto lingerTime = std::chrono::seconds(2);

std::string_view view(beast::string_view s) {
    return {s.data(), s.size()};
}

// An answer on its way out, with the serializer that keeps its place between writes.
struct Outgoing {
    bhttp::response<bhttp::string_body> message;
    bhttp::response_serializer<bhttp::string_body> serializer{message};
};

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
        m_path.clear();
        m_target.reset();
        m_bodyUnread = false;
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
        m_target = originForm(view(message.target()));
        m_path = m_target ? std::string(pathOf(m_target->target)) : std::string();
        // A request line past the limit: its path as far as it came, for the answer's shape.
        if (ec == bhttp::error::header_limit && !requestLineEnded())
            m_path = partialRequestPath(
                {static_cast<const char*>(m_buffer.data().data()), m_buffer.data().size()});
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
        // HTTP/1.1 wants a 400 for two Host fields (which one would the check believe?) and
        // for a target that is neither a path nor a plain absolute address.
        if (message.count(bhttp::field::host) > 1 || !m_target)
            return refuse(400, "bad request");
        if (!served) {
            if (!m_server.routes.serves(view(message.method_string()), m_path))
                return refuse(405, "method not allowed", {{"Allow", "GET, HEAD"}});
            // Answered on its head (the service takes no uploads): a body is never read,
            // and the connection closes after the answer.
            m_bodyUnread = !m_parser->is_done();
            return onRequest();
        }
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
        request.target = m_target->target;
        request.path = m_path;
        // An absolute-form target names the host itself, and its Host field is ignored.
        request.host =
            m_target->absolute ? m_target->authority : std::string(message[bhttp::field::host]);
        for (const auto& field : message)
            request.headers.emplace_back(std::string(field.name_string()),
                                         std::string(field.value()));
        request.body = std::move(message.body());
        m_keepAlive = message.keep_alive();
        m_head = message.method() == bhttp::verb::head;
        m_version = message.version();

        if (message.find(bhttp::field::host) == message.end() && m_version >= 11 &&
            !m_target->absolute)
            return refuse(400, "bad request");
        if (!isServedHost(request.host, m_server.port, settings().hostNames))
            return send(
                m_server.routes.error(m_path, 421, "this service does not serve that host"));
        m_stream.expires_never();
        if (settings().answerOnIoThreads) {
            std::optional<Response> response = respond(request);
            if (response)
                return send(std::move(*response));
            return close();
        }
        // Off the socket threads: a route may wait on the network or the disk.
        asio::post(m_server.handlers,
                   [self = shared_from_this(), request = std::move(request)]() mutable {
                       self->answer(request);
                   });
    }

    // Nothing may escape a route's thread, not even a failed allocation: nullopt when not
    // even the failure's answer could be made (the connection just closes).
    std::optional<Response> respond(Request& request) {
        try {
            return answerOrFailure(request);
        } catch (...) {
            return std::nullopt;
        }
    }

    // On a handler thread.
    void answer(Request& request) {
        std::optional<Response> response = respond(request);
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
            return m_server.routes.error(request.path, 500, "internal error");
        } catch (...) {
            m_server.log("request failed");
            return m_server.routes.error(request.path, 500, "internal error");
        }
        m_server.log("out of memory while answering " + request.path);
        Response r = m_server.routes.error(request.path, 503, "out of memory, try again");
        r.headers.emplace_back("Retry-After", "1");
        return r;
    }

    void send(Response response, bool thenClose = false) {
        std::shared_ptr<Outgoing> out;
        try {
            out = std::make_shared<Outgoing>();
            bhttp::response<bhttp::string_body>* message = &out->message;
            message->version(m_version);
            message->result(static_cast<unsigned>(response.status));
            message->set(bhttp::field::content_type, response.contentType);
            for (const auto& [name, value] : response.headers)
                message->set(name, value);
            const bool keepAlive = m_keepAlive && !thenClose && !m_bodyUnread;
            message->keep_alive(keepAlive);
            message->content_length(response.body.size());
            if (!m_head)
                message->body() = std::move(response.body);
        } catch (const std::bad_alloc&) {
            return close();
        }
        writeSome(std::move(out), thenClose);
    }

    // The deadline is on progress, not on the whole answer: each write must take some
    // bytes within writeTimeout, so a slow reader gets all of a large answer and one that
    // stops reading is let go.
    void writeSome(std::shared_ptr<Outgoing> out, bool thenClose) {
        m_stream.expires_after(settings().writeTimeout);
        Outgoing& o = *out;
        bhttp::async_write_some(m_stream, o.serializer,
                                [self = shared_from_this(), out = std::move(out),
                                 thenClose](beast::error_code ec, std::size_t) mutable {
                                    if (ec)
                                        return self->close();
                                    if (!out->serializer.is_done())
                                        return self->writeSome(std::move(out), thenClose);
                                    if (thenClose || !out->message.keep_alive())
                                        return self->linger();
                                    self->readNext();
                                });
    }

    // Answers and closes: what the client sent after the refused part is never read.
    void refuse(int status, std::string_view text,
                std::vector<std::pair<std::string, std::string>> headers = {}) {
        Response r = m_server.routes.error(m_path, status, text);
        r.headers.insert(r.headers.end(), headers.begin(), headers.end());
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
    std::optional<OriginForm> m_target; ///< of the request being read; nullopt: malformed
    std::string m_path;                 ///< of the request being read, as far as known
    bool m_bodyUnread = false;          ///< the request's body stays unread: close after the answer
    bool m_keepAlive = true;
    bool m_head = false;
    unsigned m_version = 11;
    std::array<char, 4096> m_scratch{};
};

} // namespace

void serveConnection(tcp::socket socket, HttpServer::Impl& server) {
    std::make_shared<Connection>(std::move(socket), server)->start();
}

} // namespace yuesheng::service::http
