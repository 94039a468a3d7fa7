#pragma once
// Whether the window has a display to open on, asked before Qt is: Qt ends the program
// with an abort and a page of plugin names when it finds none.

#include <string_view>
#include <vector>

namespace yuesheng {

/// False when the window would open on X11 or Wayland (the platform Qt picks when
/// neither -platform NAME in arguments nor QT_QPA_PLATFORM names another) and neither
/// DISPLAY nor WAYLAND_DISPLAY names a display that takes a connection. A display on
/// another host is taken as there.
bool displayAvailable(const std::vector<std::string_view>& arguments);

/// The line said on stderr when there is none.
inline constexpr std::string_view noDisplayMessage =
    "yuesheng: no display to open the window on (start it on the desktop, or set DISPLAY or "
    "WAYLAND_DISPLAY)\n";

} // namespace yuesheng
