#pragma once
// No desktop session for the rest of a scope: without a display, a desktop or a browser
// setting, xdg-open has no program for a web address or a file of an unknown type, and
// fails. A test reaches the real opener this way without opening anything.

#include <QByteArray>
#include <QList>
#include <QtGlobal>
#include <utility>

namespace yuesheng::test {

class NoDesktopSession {
  public:
    NoDesktopSession() {
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
              "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"}) {
            m_saved.append({name, qgetenv(name)});
            qunsetenv(name);
        }
    }
    ~NoDesktopSession() {
        for (const auto& [name, value] : std::as_const(m_saved))
            if (!value.isNull())
                qputenv(name, value);
    }
    NoDesktopSession(const NoDesktopSession&) = delete;
    NoDesktopSession& operator=(const NoDesktopSession&) = delete;

  private:
    QList<std::pair<const char*, QByteArray>> m_saved;
};

} // namespace yuesheng::test
