#include "support/http_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace yuesheng::test {

HttpFixture::HttpFixture() {
    // Browsers keep connections open; a short keep-alive lets stop() return quickly.
    m_server.set_keep_alive_timeout(1);
}

HttpFixture::~HttpFixture() {
    m_server.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void HttpFixture::start() {
    m_port = m_server.bind_to_any_port("127.0.0.1");
    if (m_port <= 0)
        throw std::runtime_error("cannot bind a port on 127.0.0.1");
    m_thread = std::thread([this] {
        m_server.listen_after_bind();
        m_loopEnded = true;
    });
    // stop() before the accept loop has begun would be lost, and the loop would then
    // run for ever: return only once it runs. The socket already listens meanwhile.
    while (!m_server.is_running() && !m_loopEnded)
        std::this_thread::yield();
}

std::string HttpFixture::host() const { return "127.0.0.1:" + std::to_string(m_port); }

std::string HttpFixture::url(const std::string& path) const {
    return "http://" + host() + path;
}

int refusedPort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

} // namespace yuesheng::test

namespace yuesheng::service {

void answerUncompressed(const httplib::Request& req) {
    const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");
}

} // namespace yuesheng::service
