#include "app/Unit_main.h"
#include "core/command_line.h"
#include "core/search.h"
#include "platform/curl_library.h"
#include "platform/display_check.h"
#include "platform/font_warm_up.h"
#include "platform/local_service.h"
#include "platform/web_engine_init.h"

#include <QApplication>
#include <QIcon>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <string_view>
#include <vector>

namespace {

// Set by cmake/Install.cmake: the desktop entry's file name, icon name and StartupWMClass.
constexpr char desktopId[] = YUESHENG_DESKTOP_ID;

QIcon applicationIcon() {
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/yuesheng/icons/yuesheng-%1.png").arg(size),
                     QSize(size, size));
    return icon;
}

} // namespace

int main(int argc, char* argv[]) {
    // Answered on the terminal, before Qt, which would open the window or abort.
    const std::vector<std::string_view> arguments(argv + 1, argv + argc);
    switch (yuesheng::programRequest(arguments)) {
    case yuesheng::ProgramRequest::Help:
        std::fputs(yuesheng::helpText(yuesheng::defaultServiceHost()).c_str(), stdout);
        return 0;
    case yuesheng::ProgramRequest::Version:
        std::fputs(yuesheng::versionText().c_str(), stdout);
        return 0;
    case yuesheng::ProgramRequest::Window:
        break;
    }
    if (!yuesheng::displayAvailable(arguments)) {
        std::fwrite(yuesheng::noDisplayMessage.data(), 1, yuesheng::noDisplayMessage.size(),
                    stderr);
        return 1;
    }

    // Before any thread or window exists: the browser engine. libcurl is loaded by the
    // first download.
    yuesheng::prepareWebEngine();
    int rc = 1;
    {
        // Beside the connection to the display, which takes the most of the start-up.
        const yuesheng::FontConfigWarmUp fonts;
        QApplication app(argc, argv);
        // The window's class on X11 comes from the application name, its app id on
        // Wayland from the desktop file name: both match the installed desktop entry.
        QCoreApplication::setApplicationName(QString::fromLatin1(desktopId));
        QGuiApplication::setDesktopFileName(QString::fromLatin1(desktopId));
        // The window speaks Chinese: so do Qt's own buttons and dialogs (是/否, 另存为).
        QTranslator qtTexts;
        if (qtTexts.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("qtbase"),
                         QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
            QCoreApplication::installTranslator(&qtTexts);
        if (yuesheng::webEngineAvailable()) {
            // An installed copy has no one to start its lyrics service; declared before
            // the window, so that it outlives it. It starts beside the window: a search
            // pressed before it listens waits for it.
            const auto service = yuesheng::LocalLyricsService::startIfNeeded(
                std::string(yuesheng::defaultServiceHost()),
                QCoreApplication::applicationDirPath());
            yuesheng::FormSettings settings = yuesheng::defaultFormSettings();
            settings.service = service.get();
            yuesheng::TForm_main form(std::move(settings));
            // The icon's pictures are read once the window is on screen.
            QObject::connect(&form, &yuesheng::TForm_main::onScreen, &app,
                             [] { QApplication::setWindowIcon(applicationIcon()); });
            form.show();
            rc = app.exec();
        }
        // The window and its controls are gone here; then the results.
        yuesheng::Results = {};
    }
    yuesheng::releaseCurlLibrary();
    return rc;
}
