#include "platform/shell_open.h"

#include "core/shell_target.h"
#include "platform/codec.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace yuesheng {

bool ShellOpen(const std::string& target, const std::string& parameters) {
    const QString file = fromGbk(target);
    // A target that reads as an option would be taken by the opener as one.
    if (file.isEmpty() || file.startsWith(u'-'))
        return false;
    const QUrl url(file);
    const bool local = url.scheme().isEmpty() || url.isLocalFile();
    if (local && !QFileInfo::exists(url.isLocalFile() ? url.toLocalFile() : file))
        return false;

    const QString opener = QStandardPaths::findExecutable(QStringLiteral("xdg-open"));
    if (opener.isEmpty())
        return false;
    QStringList arguments{file};
    if (!parameters.empty())
        arguments << fromGbk(parameters);
    QString workingDirectory = fromGbk(shellWorkingDirectory(target));
    if (!QFileInfo(workingDirectory).isDir())
        workingDirectory.clear();
    return QProcess::startDetached(opener, arguments, workingDirectory);
}

} // namespace yuesheng
