// Test entry for the tests that need a QApplication with the browser engine.
#include "platform/curl_library.h"
#include "platform/web_engine_init.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    yuesheng::prepareWebEngine();
    int rc = 1;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    yuesheng::releaseCurlLibrary();
    return rc;
}
