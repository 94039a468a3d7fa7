#pragma once
// No desktop session for the rest of a scope: without a display, a desktop or a browser
// setting, xdg-open has no program for a web address or a file of an unknown type, and
// fails. A test reaches the real opener this way without opening anything.

#include "support/scoped_env.h"

#include <list>

namespace yuesheng::test {

class NoDesktopSession {
  public:
    NoDesktopSession() {
        for (const char* name :
             {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION",
              "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID", "BROWSER"})
            m_unset.emplace_back(name, std::nullopt);
    }

  private:
    std::list<ScopedEnv> m_unset;
};

} // namespace yuesheng::test
