// The screen-reader tests: the window on a desktop of their own, so that its
// accessibility bridge runs (the offscreen platform has none).
#include "desktop_session.h"
#include "platform/web_engine_init.h"

#include <QApplication>
#include <cstdio>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests))
        return RUN_ALL_TESTS();
    const yuesheng::test::DesktopSession desktop;
    if (!desktop.failure().empty()) {
        std::fprintf(stderr, "no desktop for the test: %s\n", desktop.failure().c_str());
        return 1;
    }
    qputenv("QT_QPA_PLATFORM", "xcb");
    qunsetenv("WAYLAND_DISPLAY");
    // The bridge would otherwise wait for a screen reader to say it listens.
    qputenv("QT_LINUX_ACCESSIBILITY_ALWAYS_ON", "1");
    // No OpenGL, as on the offscreen platform of the other tests: the page is never
    // shown, and Mesa's GLX driver keeps memory that the leak checker reports once the
    // driver is unloaded at exit.
    qputenv("QT_XCB_GL_INTEGRATION", "none");
    yuesheng::prepareWebEngine();
    int rc = 1;
    {
        QApplication app(argc, argv);
        rc = RUN_ALL_TESTS();
    }
    return rc;
}
