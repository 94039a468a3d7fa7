#include "platform/shell_open.h"

#include "core/shell_target.h"
#include "platform/codec.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QUrl>

namespace yuesheng {

namespace {

// How long the opener is given to answer. One that runs on past it (a browser it runs in
// the foreground) has taken the request.
constexpr int openerAnswerMs = 3000;

} // namespace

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

    // The opener's exit status tells whether a program took the target. Its own output
    // is no message of ours.
    auto* process = new QProcess(QCoreApplication::instance());
    process->setStandardOutputFile(QProcess::nullDevice());
    process->setStandardErrorFile(QProcess::nullDevice());
    process->setWorkingDirectory(workingDirectory);
    QObject::connect(process, &QProcess::finished, process, &QObject::deleteLater);
    QObject::connect(process, &QProcess::errorOccurred, process,
                     [process](QProcess::ProcessError e) {
                         if (e == QProcess::FailedToStart)
                             process->deleteLater();
                     });
    process->start(opener, arguments);
    if (!process->waitForStarted())
        return false;
    if (!process->waitForFinished(openerAnswerMs))
        return process->state() == QProcess::Running;
    return process->exitStatus() == QProcess::NormalExit && process->exitCode() == 0;
}

} // namespace yuesheng
