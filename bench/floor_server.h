#pragma once
// The floor for the service's own cost per request: a bare Boost.Beast server, one thread
// per connection, that answers GET /api/get/ID from the same store with the same record
// and the same JSON as the service, and does nothing else (no limits, deadlines, Host
// check or routes). What the service costs above it is what its serving layer costs.

#include "api/api_json.h"
#include "dump/dump_store.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace yuesheng::bench {

class FloorServer {
  public:
    explicit FloorServer(const std::filesystem::path& store, unsigned short port = 0)
        : m_store({store, {}}, [](const std::string&) {}),
          m_acceptor(m_io, {boost::asio::ip::make_address("127.0.0.1"), port}) {
        m_accept = std::thread([this] {
            for (;;) {
                boost::system::error_code ec;
                boost::asio::ip::tcp::socket s(m_io);
                m_acceptor.accept(s, ec);
                if (ec || m_stopping.load(std::memory_order_acquire))
                    return;
                std::lock_guard lock(m_mutex);
                auto socket = std::make_shared<boost::asio::ip::tcp::socket>(std::move(s));
                m_sockets.push_back(socket);
                m_connections.emplace_back([this, socket] { serve(*socket); });
            }
        });
    }
    ~FloorServer() {
        // A blocking accept wakes for a connection, not for a close from another thread.
        m_stopping.store(true, std::memory_order_release);
        boost::system::error_code ec;
        boost::asio::ip::tcp::socket wake(m_io);
        wake.connect(m_acceptor.local_endpoint(), ec);
        m_accept.join();
        m_acceptor.close(ec);
        for (const auto& socket : m_sockets)
            socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        for (std::thread& t : m_connections)
            t.join();
    }
    int port() const { return m_acceptor.local_endpoint().port(); }

  private:
    void serve(boost::asio::ip::tcp::socket& s) {
        namespace http = boost::beast::http;
        boost::beast::flat_buffer buffer;
        for (;;) {
            http::request<http::string_body> req;
            boost::system::error_code ec;
            http::read(s, buffer, req, ec);
            if (ec)
                return;
            http::response<http::string_body> res{http::status::ok, req.version()};
            res.set(http::field::content_type, "application/json");
            const std::string_view target(req.target().data(), req.target().size());
            constexpr std::string_view byId = "/api/get/";
            std::int64_t id = 0;
            std::optional<service::SongRecord> r;
            if (target.starts_with(byId)) {
                std::from_chars(target.data() + byId.size(), target.data() + target.size(), id);
                r = m_store.record(id);
            }
            if (r) {
                std::optional<service::SongLyrics> l;
                if (!r->instrumental)
                    l = m_store.lyrics(id);
                res.body() = service::apiTrackJson(service::apiTrack(*r, l));
            } else {
                res.result(http::status::not_found);
                res.body() =
                    service::apiErrorJson(404, "TrackNotFound", "Failed to find specified track");
            }
            res.keep_alive(req.keep_alive());
            res.prepare_payload();
            http::write(s, res, ec);
            if (ec || !req.keep_alive())
                return;
        }
    }

    service::DumpStore m_store;
    boost::asio::io_context m_io;
    boost::asio::ip::tcp::acceptor m_acceptor;
    std::atomic<bool> m_stopping{false};
    std::thread m_accept;
    std::mutex m_mutex; // guards m_sockets and m_connections
    std::vector<std::shared_ptr<boost::asio::ip::tcp::socket>> m_sockets;
    std::vector<std::thread> m_connections;
};

} // namespace yuesheng::bench
