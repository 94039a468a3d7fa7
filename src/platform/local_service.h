#pragma once
// The lyrics search service of an installed copy: started beside the program when the
// compiled-in service host is a port of this machine on which nothing listens yet.

#include <QProcess>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <string>

namespace yuesheng {

class LocalLyricsService {
  public:
    /// Starts programDirectory/yuesheng-service on 127.0.0.1 at host's port, serving the
    /// user's lyrics folder (userLyricsDirectory() + "library/", created here), and waits
    /// up to about 2 s for it to listen. Starts nothing (null) when host is not
    /// 127.0.0.1:PORT or localhost:PORT, when something already accepts connections
    /// there, when programDirectory holds no executable yuesheng-service, or when the
    /// service exits before it listens; the last two say so in one line on stderr.
    /// extraArguments follow the service's own (the tests name a stand-in upstream).
    /// GUI thread only; the service runs until the object is destroyed, or until the
    /// calling thread ends (it gets SIGTERM then, also when the program is killed).
    static std::unique_ptr<LocalLyricsService>
    startIfNeeded(const std::string& host, const QString& programDirectory,
                  const QStringList& extraArguments = {});

    ~LocalLyricsService();
    LocalLyricsService(const LocalLyricsService&) = delete;
    LocalLyricsService& operator=(const LocalLyricsService&) = delete;

    int port() const { return m_port; }
    qint64 processId() const { return m_process.processId(); }
    /// The folder the service serves, ending in '/'.
    QString folder() const { return m_folder; }

  private:
    LocalLyricsService(int port, QString folder);

    QProcess m_process;
    int m_port;
    QString m_folder;
};

/// The port of host when it names a loopback address of this machine (127.0.0.1:PORT or
/// localhost:PORT, PORT from 1 to 65535).
std::optional<int> loopbackPort(const std::string& host);

/// True when something accepts a TCP connection on 127.0.0.1:port within timeoutMs.
bool acceptsConnections(int port, int timeoutMs);

} // namespace yuesheng
