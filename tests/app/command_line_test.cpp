// The program started from a terminal: what it answers there, without a window.
#include "support/wait.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <gtest/gtest.h>
#include <string>

namespace yuesheng {
namespace {

// What one run left behind. An exitCode of -1 means the program did not finish in the time
// allowed, -2 that it crashed; both lie outside the 0 to 255 a normal exit gives, so neither can
// pass for a real status.
struct Ended {
    int exitCode = -1;
    std::string out, err; // UTF-8
};

// Runs the program as a terminal does and waits, within a bound, for it to end.
Ended runProgram(const QStringList& arguments, const QProcessEnvironment& environment) {
    QProcess program;
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral(YUESHENG_PROGRAM), arguments);
    Ended run;
    // After ten seconds the program is killed and waited for again, so that no running child is
    // left when the QProcess goes. The text put in err then fails the caller's comparison with a
    // readable reason.
    if (!program.waitForFinished(10000)) {
        program.kill();
        program.waitForFinished();
        run.err = "<still running>";
        return run;
    }
    // The exit code means nothing after a crash, so it is read only after a normal exit.
    run.exitCode = program.exitStatus() == QProcess::NormalExit ? program.exitCode() : -2;
    run.out = program.readAllStandardOutput().toStdString();
    run.err = program.readAllStandardError().toStdString();
    return run;
}

TEST(CommandLine, HelpAndVersionAnswerOnTheTerminal) {
    // A display the window could open on: the program must not open it.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    struct Row {
        const char* name;
        QStringList arguments;
        std::string outStart;
    };
    const Row rows[] = {
        {"--help", {QStringLiteral("--help")}, "Usage: yuesheng [--help | --version]\n"},
        {"-h", {QStringLiteral("-h")}, "Usage: yuesheng"},
        {"--help after a Qt option",
         {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("--help")},
         "Usage: yuesheng"},
        {"--version", {QStringLiteral("--version")}, "yuesheng 0.1.0\n"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const Ended run = runProgram(r.arguments, environment);
        EXPECT_EQ(run.exitCode, 0);
        // Only the beginning is compared, so a row may give a whole line or just its first words.
        // Output shorter than outStart is taken whole by substr and simply fails to match.
        EXPECT_EQ(run.out.substr(0, r.outStart.size()), r.outStart);
        EXPECT_EQ(run.err, "");
    }
    // The prefix check above would let further lines through, so the line breaks are counted as
    // well.
    const Ended version = runProgram({QStringLiteral("--version")}, environment);
    EXPECT_EQ(std::count(version.out.begin(), version.out.end(), '\n'), 1) << "one line";
}

TEST(CommandLine, WithoutADisplayItSaysSoInOneLine) {
    QProcessEnvironment bare = QProcessEnvironment::systemEnvironment();
    for (const char* name : {"QT_QPA_PLATFORM", "DISPLAY", "WAYLAND_DISPLAY"})
        bare.remove(QString::fromLatin1(name));
    // A display name no server answers to: no socket of that number.
    int unused = 9000;
    // A local X server numbered N has its socket at /tmp/.X11-unix/XN. Counting up from 9000 stops
    // at the first number without one, so DISPLAY=:9000 normally leads nowhere.
    while (QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(unused)))
        ++unused;
    // A fresh, empty runtime directory holds no wayland-9 socket, even on a desktop that has one
    // in its own.
    QTemporaryDir runtime;
    struct Row {
        const char* name;
        QStringList set; ///< NAME=VALUE
    };
    const Row rows[] = {
        {"no display named", {}},
        {"an X display that does not answer", {QStringLiteral("DISPLAY=:%1").arg(unused)}},
        {"a Wayland display that does not answer",
         {QStringLiteral("WAYLAND_DISPLAY=wayland-9"),
          QStringLiteral("XDG_RUNTIME_DIR=") + runtime.path()}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Each row starts from a new copy of bare, so a DISPLAY set for one row is gone in the
        // next.
        QProcessEnvironment environment = bare;
        for (const QString& pair : r.set)
            environment.insert(pair.section(u'=', 0, 0), pair.section(u'=', 1));
        const Ended run = runProgram({}, environment);
        EXPECT_EQ(run.exitCode, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "yuesheng: no display to open the window on (start it on the desktop, "
                           "or set DISPLAY or WAYLAND_DISPLAY)\n");
    }
}

} // namespace
} // namespace yuesheng
