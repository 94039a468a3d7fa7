/*
 * Starts the search service as a child process when the host names a loopback port that refuses
 * connections, then watches that port until the outcome is known. startIfNeeded does the blocking
 * part: it parses the host, probes the port, checks the program file and launches it. From then on
 * a timer runs check from the event loop, and the first of three outcomes (a connection, an ended
 * process, an expired deadline) goes to settle, which stops the timer and runs the waiting
 * callbacks. The destructor stops the child, so the service lives no longer than the object.
 */
#include "platform/local_service.h"

#include "platform/lyrics_directory.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <iostream>
#include <netinet/in.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace yuesheng {

namespace {

constexpr char serviceProgram[] = "yuesheng-service";
// Used twice in a row: for the blocking wait until the process runs, then for the wait on the
// event loop until it listens.
constexpr int startTimeoutMs = 2000;
constexpr int probeTimeoutMs = 300;
constexpr int checkIntervalMs = 20;
constexpr int stopTimeoutMs = 1000;

void say(const QString& line) {
    std::cerr << "yuesheng: " << line.toLocal8Bit().constData() << '\n';
}

// Closes the socket on every return path of acceptsConnections. A copy would close the same
// descriptor twice, so it is built in place and not passed around.
struct Fd {
    int fd;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

} // namespace

std::optional<int> loopbackPort(const std::string& host) {
    const auto colon = host.rfind(':');
    if (colon == std::string::npos)
        return std::nullopt;
    const QString name = QString::fromStdString(host.substr(0, colon));
    if (name != QLatin1String("127.0.0.1") &&
        name.compare(QLatin1String("localhost"), Qt::CaseInsensitive) != 0)
        return std::nullopt;
    const char* first = host.data() + colon + 1;
    const char* last = host.data() + host.size();
    int port = 0;
    const auto [end, ec] = std::from_chars(first, last, port);
    // from_chars skips no blanks and takes no plus sign. "80x" stops before last, "99999999999"
    // gives a range error, "-1" parses but fails the port range, and an empty port has first equal
    // to last.
    if (first == last || ec != std::errc() || end != last || port < 1 || port > 65535)
        return std::nullopt;
    return port;
}

bool acceptsConnections(int port, int timeoutMs) {
    // Non-blocking, so that a port that drops handshakes costs timeoutMs and no more.
    const Fd s{::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)};
    if (s.fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0)
        return true;
    if (errno != EINPROGRESS)
        return false;
    // The socket turns writable when the handshake ends, whether it succeeded or was refused. A
    // ready poll therefore proves nothing by itself, and SO_ERROR below tells the two apart.
    pollfd p{s.fd, POLLOUT, 0};
    int ready = 0;
    do
        ready = ::poll(&p, 1, timeoutMs);
    while (ready < 0 && errno == EINTR);
    if (ready <= 0)
        return false;
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(s.fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
}

LocalLyricsService::LocalLyricsService(int port, QString folder)
    : m_port(port), m_folder(std::move(folder)) {
    // The timer is only prepared here. It must not run before the deadline is set, because a
    // default QDeadlineTimer has already expired and the first check could give up at once.
    m_checks.setInterval(checkIntervalMs);
    QObject::connect(&m_checks, &QTimer::timeout, [this] { check(); });
}

// Before settling, the context is kept as a QPointer, which turns null when the object dies, so
// settle can skip its callback. After settling, the callback runs inside this call.
void LocalLyricsService::whenSettled(QObject* context, std::function<void()> then) {
    if (m_settled)
        then();
    else
        m_waiting.emplace_back(context, std::move(then));
}

// The connection is tried first, so a service that starts listening just as the deadline passes
// still counts as listening. With a check about every 20 ms, the 2000 ms allow roughly 100 tries.
void LocalLyricsService::check() {
    const QString program = m_process.program();
    // A loopback port that nothing listens on refuses at once: this costs no wait.
    if (acceptsConnections(m_port, checkIntervalMs)) {
        settle(true);
    } else if (m_process.state() == QProcess::NotRunning) {
        say(QStringLiteral("%1 stopped before it listened on port %2").arg(program).arg(m_port));
        settle(false);
    } else if (m_deadline.hasExpired()) {
        // A large folder takes a while to index; it listens when done.
        say(QStringLiteral("%1 does not listen on port %2 yet; searches fail until it does")
                .arg(program)
                .arg(m_port));
        settle(false);
    }
}

void LocalLyricsService::settle(bool listening) {
    m_checks.stop();
    m_settled = true;
    m_listening = listening;
    // The list is moved out and m_settled is already true, so a callback that calls whenSettled
    // runs its function at once instead of growing the vector being walked.
    const auto waiting = std::move(m_waiting);
    m_waiting.clear();
    for (const auto& [context, then] : waiting)
        if (context)
            then();
}

LocalLyricsService::~LocalLyricsService() {
    if (m_process.state() == QProcess::NotRunning)
        return;
    // SIGTERM gives the service up to a second to end by itself before it is killed. The second
    // wait collects the killed process before QProcess is destroyed. Callbacks still waiting are
    // dropped without being run.
    m_process.terminate();
    if (!m_process.waitForFinished(stopTimeoutMs)) {
        m_process.kill();
        m_process.waitForFinished(stopTimeoutMs);
    }
}

std::unique_ptr<LocalLyricsService>
LocalLyricsService::startIfNeeded(const std::string& host, const QString& programDirectory,
                                  const QStringList& extraArguments) {
    const std::optional<int> port = loopbackPort(host);
    if (!port || acceptsConnections(*port, probeTimeoutMs))
        return nullptr;
    const QString program = QDir(programDirectory).filePath(QLatin1String(serviceProgram));
    const QFileInfo programFile(program);
    // Directories usually carry the executable bit too, so isFile is tested as well.
    if (!programFile.isFile() || !programFile.isExecutable()) {
        say(QStringLiteral("no lyrics service on port %1, and no %2 to start")
                .arg(*port)
                .arg(program));
        return nullptr;
    }
    const QString folder = userLyricsDirectory() + QStringLiteral("library/");
    // The service starts over a missing folder too, answering from its upstream alone.
    QDir().mkpath(folder);

    // The constructor is private, which rules out make_unique. From here on, an early return also
    // runs the destructor, which stops a child that is still starting.
    std::unique_ptr<LocalLyricsService> service(new LocalLyricsService(*port, folder));
    QProcess& process = service->m_process;
    process.setProgram(program);
    process.setArguments(QStringList{QStringLiteral("--address"), QStringLiteral("127.0.0.1"),
                                     QStringLiteral("--port"), QString::number(*port),
                                     QStringLiteral("--folder"), folder} +
                         extraArguments);
    // Its log lines join the program's; nothing is left in a pipe that no one reads.
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.setStandardInputFile(QProcess::nullDevice());
    // A program that is killed takes its service with it (the service stops on SIGTERM).
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
    process.start();
    if (!process.waitForStarted(startTimeoutMs)) {
        say(QStringLiteral("cannot start %1: %2").arg(program, process.errorString()));
        return nullptr;
    }
    // The time counts from the confirmed start, so a slow launch does not shorten the wait for the
    // port.
    service->m_deadline.setRemainingTime(startTimeoutMs);
    service->m_checks.start();
    return service;
}

} // namespace yuesheng
