#pragma once
// A client that writes request bytes exactly as given (no library tidies them) over a
// real loopback socket, and reads answers one at a time, for the serving layer's tests.

#include <chrono>
#include <optional>
#include <string>

namespace yuesheng::test {

struct RawAnswer {
    int status = 0;
    std::string head; ///< status line and fields, up to the blank line
    std::string body;
    /// The value of the first field of that name, or empty (names compared exactly).
    std::string field(const std::string& name) const;
};

class RawConnection {
  public:
    /// Connects to 127.0.0.1:port; connected() tells whether it worked.
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    /// Writes all of it; false when the connection refused some.
    bool send(const std::string& bytes);
    /// The next answer (its body as long as its Content-Length; none for HEAD), or
    /// nullopt when the connection ends or nothing comes within the bound.
    std::optional<RawAnswer> next(bool head = false,
                                  std::chrono::milliseconds bound = std::chrono::seconds(20));
    /// True when the server closes (or resets) the connection within the bound; what
    /// arrives before is dropped.
    bool closedWithin(std::chrono::milliseconds bound);

  private:
    bool readMore(std::chrono::steady_clock::time_point deadline);

    int m_fd = -1;
    std::string m_held;
    bool m_ended = false;
};

/// One request on a new connection: its answer, or nullopt.
std::optional<RawAnswer> rawExchange(int port, const std::string& request, bool head = false);

/// "GET target HTTP/1.1" with Host 127.0.0.1 and the extra fields, closing after.
std::string getRequest(const std::string& target, const std::string& extraFields = {});

/// The status of rawExchange's answer, 0 when none came.
int rawStatus(int port, const std::string& request);

/// This process's resident memory (/proc/self/statm).
std::size_t residentBytes();

struct FloodOutcome {
    std::string answer;         ///< what came back before the connection ended
    std::size_t sent = 0;       ///< bytes of the request written
    std::size_t peakGrowth = 0; ///< this process's largest growth meanwhile
};

/// Writes start, then filler (repeated) up to total bytes, never holding more than one
/// filler in memory, and reads the answer meanwhile; stops once an answer head came
/// (or after a minute).
FloodOutcome flood(int port, const std::string& start, const std::string& filler,
                   std::size_t total);

} // namespace yuesheng::test
