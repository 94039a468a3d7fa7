// A bare Qt window of the program's size: with the browser engine's initialisation
// (bare_window), or holding one hidden WebEngine page on about:blank (bare_page).
#include <QApplication>
#include <QWidget>

#ifdef WITH_HIDDEN_PAGE
#include <QUrl>
#include <QWebEnginePage>
#else
#include <QtWebEngineQuick/qtwebenginequickglobal.h>
#endif

int main(int argc, char* argv[]) {
#ifdef WITH_HIDDEN_PAGE
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
#else
    QtWebEngineQuick::initialize();
#endif
    QApplication app(argc, argv);
    QWidget window;
    window.resize(696, 492);
    window.setWindowTitle(QStringLiteral("bare"));
#ifdef WITH_HIDDEN_PAGE
    QWebEnginePage page;
    page.load(QUrl(QStringLiteral("about:blank")));
#endif
    window.show();
    return app.exec();
}
