#include "app/Unit_main.h"
#include "platform/web_engine_init.h"

#include <QApplication>
#include <curl/curl.h>

int main(int argc, char* argv[]) {
    // Before any thread or window exists: libcurl and the browser engine.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    yuesheng::prepareWebEngine();
    int rc = 1;
    {
        QApplication app(argc, argv);
        if (yuesheng::webEngineAvailable()) {
            yuesheng::TForm_main form;
            form.show();
            rc = app.exec();
        }
        // The window and its controls are gone here; then the results.
        yuesheng::Results = {};
    }
    curl_global_cleanup();
    return rc;
}
