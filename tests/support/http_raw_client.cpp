/*
 * Speaks HTTP over a plain blocking socket. RawConnection gathers what it receives in m_held, and
 * next() cuts one answer at a time off its front, so several answers on one connection come out in
 * order. The free functions open a connection per call, except residentBytes(), which flood()
 * samples while it writes a large request and watches for an early answer on the same thread.
 */
#include "support/http_raw_client.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yuesheng::test {

// The CR LF before the name keeps it from matching inside a longer name; the status line is never
// searched as a field.
std::string RawAnswer::field(const std::string& name) const {
    const auto at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos)
        return {};
    // The 4 covers the CR LF before the name and the ": " after it. With "HTTP/1.1 200 OK" (15
    // characters) followed by Content-Length, at is 15 and the value starts at 15 + 4 + 14 = 33.
    const auto start = at + 4 + name.size();
    return head.substr(start, head.find("\r\n", start) - start);
}

RawConnection::RawConnection(int port) {
    m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (m_fd >= 0 && ::connect(m_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

RawConnection::~RawConnection() {
    if (m_fd >= 0)
        ::close(m_fd);
}

bool RawConnection::send(const std::string& bytes) {
    for (std::size_t sent = 0; sent < bytes.size();) {
        // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE
        // and end the test process. A send may take only part of the bytes, hence the loop.
        const ssize_t n = ::send(m_fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// False means either no bytes in time or the end of the connection; only the latter sets m_ended.
bool RawConnection::readMore(std::chrono::steady_clock::time_point deadline) {
    if (m_ended || m_fd < 0)
        return false;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{m_fd, POLLIN, 0};
    // The time left is checked first because poll() takes a negative timeout as "wait without
    // end".
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return false;
    char buffer[16384];
    const ssize_t n = ::recv(m_fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
        m_ended = true;
        return false;
    }
    m_held.append(buffer, static_cast<std::size_t>(n));
    return true;
}

std::optional<RawAnswer> RawConnection::next(bool head, std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::size_t headEnd;
    while ((headEnd = m_held.find("\r\n\r\n")) == std::string::npos)
        if (!readMore(deadline))
            return std::nullopt;
    RawAnswer a;
    // Keeps the CR LF of the last field, which field() needs to find where that value ends.
    a.head = m_held.substr(0, headEnd + 2);
    // The code follows the nine characters of "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" gives 404.
    a.status = a.head.size() > 12 ? std::atoi(a.head.c_str() + 9) : 0;
    const std::string length = a.field("Content-Length");
    const std::size_t bodySize = head || length.empty() ? 0 : std::stoul(length);
    while (m_held.size() < headEnd + 4 + bodySize)
        if (!readMore(deadline))
            return std::nullopt;
    a.body = m_held.substr(headEnd + 4, bodySize);
    // Removes this answer only: bytes of a following one stay for the next call. A call that timed
    // out removes nothing, so a later one can still complete the answer.
    m_held.erase(0, headEnd + 4 + bodySize);
    return a;
}

bool RawConnection::closedWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!m_ended && std::chrono::steady_clock::now() < deadline) {
        readMore(deadline);
        m_held.clear();
    }
    return m_ended;
}

std::optional<RawAnswer> rawExchange(int port, const std::string& request, bool head) {
    RawConnection c(port);
    if (!c.connected() || !c.send(request))
        return std::nullopt;
    return c.next(head);
}

std::string getRequest(const std::string& target, const std::string& extraFields) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extraFields +
           "Connection: close\r\n\r\n";
}

int rawStatus(int port, const std::string& request) {
    const auto a = rawExchange(port, request);
    return a ? a->status : 0;
}

std::size_t residentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    statm >> size >> resident;
    // statm counts pages: 2500 resident pages of 4096 bytes make 10,240,000.
    return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

FloodOutcome flood(int port, const std::string& start, const std::string& filler,
                   std::size_t total) {
    FloodOutcome out;
    const std::size_t before = residentBytes();
    RawConnection c(port);
    if (!c.connected() || !c.send(start))
        return out;
    ::fcntl(c.fd(), F_SETFL, ::fcntl(c.fd(), F_GETFL) | O_NONBLOCK);
    out.sent = start.size();
    std::size_t offset = 0; // into filler
    std::size_t lastSample = 0;
    bool writable = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline &&
           out.answer.find("\r\n\r\n") == std::string::npos) {
        // POLLOUT is asked for only while there is something to write; otherwise poll() would
        // return at once on a writable socket and the loop would spin.
        pollfd p{c.fd(), static_cast<short>(POLLIN | (writable && out.sent < total ? POLLOUT : 0)),
                 0};
        if (::poll(&p, 1, 1000) < 0)
            break;
        if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            const ssize_t n = ::recv(c.fd(), buffer, sizeof buffer, 0);
            if (n <= 0 && errno != EAGAIN)
                break;
            if (n > 0)
                out.answer.append(buffer, static_cast<std::size_t>(n));
        }
        if (p.revents & POLLOUT) {
            // With a filler of 1000 bytes of which 600 were taken, offset is 600 and the next
            // write offers at most 400; then it wraps to 0.
            const std::size_t want = std::min(filler.size() - offset, total - out.sent);
            const ssize_t n = ::send(c.fd(), filler.data() + offset, want, MSG_NOSIGNAL);
            if (n < 0 && errno != EAGAIN)
                writable = false; // refused: only the answer is still of interest
            if (n > 0) {
                out.sent += static_cast<std::size_t>(n);
                offset = (offset + static_cast<std::size_t>(n)) % filler.size();
            }
        }
        // Samples after every 4 MiB or so, not on each turn, as a sample reads a file.
        if (out.sent - lastSample > (1u << 22)) {
            lastSample = out.sent;
            out.peakGrowth =
                std::max(out.peakGrowth, residentBytes() - std::min(before, residentBytes()));
        }
    }
    // A last sample, so that a flood too short for the loop's own is measured too.
    out.peakGrowth = std::max(out.peakGrowth, residentBytes() - std::min(before, residentBytes()));
    return out;
}

} // namespace yuesheng::test
