#include "platform/lyrics_directory.h"

#include <QDir>
#include <QTemporaryFile>

namespace yuesheng {

namespace {

QString withSlash(QString path) {
    if (!path.endsWith(u'/'))
        path += u'/';
    return path;
}

} // namespace

// Permission bits do not answer this: root writes through them, while a read-only
// mount or an immutable directory refuses everyone. Only a real file tells.
bool canCreateFilesIn(const QString& directory) {
    QTemporaryFile probe(withSlash(directory) + QStringLiteral(".yuesheng-probe-XXXXXX"));
    return probe.open(); // removed again when probe goes out of scope
}

QString userLyricsDirectory() {
    QString base = qEnvironmentVariable("XDG_DATA_HOME");
    // The base directory rules: a relative XDG_DATA_HOME is invalid and ignored.
    if (base.isEmpty() || QDir::isRelativePath(base))
        base = QDir::homePath() + QStringLiteral("/.local/share");
    return withSlash(QDir::cleanPath(base + QStringLiteral("/yuesheng")));
}

QString lyricsDirectory(const QString& programDirectory) {
    const QString programDir = withSlash(programDirectory);
    if (canCreateFilesIn(programDir))
        return programDir;
    const QString userDir = userLyricsDirectory();
    QDir().mkpath(userDir);
    return userDir;
}

} // namespace yuesheng
