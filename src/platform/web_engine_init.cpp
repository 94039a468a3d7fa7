/*
 * Sets Qt's process-wide attribute, log filter and Chromium flags, and later checks that the
 * engine's helper program can be run. The flags travel through the process environment, so they
 * must be in place before the engine starts.
 */
#include "platform/web_engine_init.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLoggingCategory>
#include <cstdio>
#include <unistd.h>

namespace yuesheng {

void prepareWebEngine() {
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    // The engine reports its graphics set-up at every start; nothing a user can act on.
    QLoggingCategory::setFilterRules(QStringLiteral("qt.webenginecontext.info=false"));
    if (geteuid() == 0) {
        QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
        // Flags already in the variable are kept and the switch is added once; trimmed() drops the
        // leading space when there were none.
        if (!flags.contains("--no-sandbox"))
            flags += " --no-sandbox";
        qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags.trimmed());
    }
}

bool webEngineAvailable() {
    QString process = qEnvironmentVariable("QTWEBENGINEPROCESS_PATH");
    if (process.isEmpty())
        process = QLibraryInfo::path(QLibraryInfo::LibraryExecutablesPath) +
                  QStringLiteral("/QtWebEngineProcess");
    if (QFileInfo(process).isExecutable())
        return true;
    std::fprintf(stderr, "yuesheng: the browser engine cannot start: %s is missing\n",
                 qPrintable(process));
    return false;
}

} // namespace yuesheng
