#pragma once
// The lyrics search service of an installed copy: started beside the program when the
// compiled-in service host is a port of this machine on which nothing listens yet.

#include <QDeadlineTimer>
#include <QPointer>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yuesheng {

class LocalLyricsService {
  public:
    /// Starts programDirectory/yuesheng-service on 127.0.0.1 at host's port, serving the
    /// user's lyrics folder (userLyricsDirectory() + "library/", created here), and
    /// returns once it runs, without waiting for it to listen (a large folder is read
    /// whole first): see settled(). Starts nothing (null) when host is not
    /// 127.0.0.1:PORT or localhost:PORT, when something already accepts connections
    /// there, or when programDirectory holds no executable yuesheng-service (said in one
    /// line on stderr).
    /// extraArguments follow the service's own (the tests name a stand-in upstream).
    /// GUI thread only; the service runs until the object is destroyed, or until the
    /// calling thread ends (it gets SIGTERM then, also when the program is killed).
    static std::unique_ptr<LocalLyricsService>
    startIfNeeded(const std::string& host, const QString& programDirectory,
                  const QStringList& extraArguments = {});

    ~LocalLyricsService();
    LocalLyricsService(const LocalLyricsService&) = delete;
    LocalLyricsService& operator=(const LocalLyricsService&) = delete;

    /// The wait for the service is over: it listens, it has stopped, or about 2 s have
    /// passed since it started (then it may still listen later). Updated from the event
    /// loop; the last two say so in one line on stderr.
    bool settled() const { return m_settled; }
    /// It accepted a connection before the wait was over.
    bool listening() const { return m_listening; }
    /// Runs then once settled (at once when it is), from the GUI thread; not when
    /// context is destroyed first.
    void whenSettled(QObject* context, std::function<void()> then);

    int port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    /// The folder the service serves, ending in '/'.
    QString folder() const { return m_folder; }

  private:
    LocalLyricsService(int port, QString folder);
    void check();
    void settle(bool listening);

    QProcess m_process;
    int m_port;
    QString m_folder;
    QDeadlineTimer m_deadline;
    QTimer m_checks;
    bool m_settled = false;
    bool m_listening = false;
    std::vector<std::pair<QPointer<QObject>, std::function<void()>>> m_waiting;
};

/// The port of host when it names a loopback address of this machine (127.0.0.1:PORT or
/// localhost:PORT, PORT from 1 to 65535).
std::optional<int> loopbackPort(const std::string& host);

/// True when something accepts a TCP connection on 127.0.0.1:port within timeoutMs.
bool acceptsConnections(int port, int timeoutMs);

} // namespace yuesheng
