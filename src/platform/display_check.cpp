#include "platform/display_check.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace yuesheng {

namespace {

std::string_view environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string_view(value) : std::string_view();
}

// path, or with abstract set the name in the abstract namespace (a leading NUL).
bool acceptsUnixConnection(std::string_view path, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    if (path.empty() || path.size() + offset >= sizeof address.sun_path)
        return false;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const int s = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0)
        return false;
    const auto length = socklen_t(offsetof(sockaddr_un, sun_path) + offset + path.size());
    const bool connected = ::connect(s, reinterpret_cast<const sockaddr*>(&address), length) == 0;
    ::close(s);
    return connected;
}

// DISPLAY is [host]:number[.screen]; without a host (or with "unix") the server listens
// on /tmp/.X11-unix/X<number>, in the abstract namespace as well as in the file system.
// A host, localhost too (as ssh forwards it), is reached over TCP: not tried here.
bool xDisplayAnswers(std::string_view display) {
    const auto colon = display.rfind(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string_view host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return true;
    std::string_view number = display.substr(colon + 1);
    number = number.substr(0, number.find('.'));
    if (number.empty() || number.find_first_not_of("0123456789") != std::string_view::npos)
        return false;
    const std::string socket = "/tmp/.X11-unix/X" + std::string(number);
    return acceptsUnixConnection(socket, true) || acceptsUnixConnection(socket, false);
}

// WAYLAND_DISPLAY is a socket's path, or its name in XDG_RUNTIME_DIR.
bool waylandDisplayAnswers(std::string_view display) {
    if (display.empty())
        return false;
    if (display.front() == '/')
        return acceptsUnixConnection(display, false);
    const std::string_view runtime = environment("XDG_RUNTIME_DIR");
    return !runtime.empty() &&
           acceptsUnixConnection(std::string(runtime) + '/' + std::string(display), false);
}

std::string_view platformNamed(const std::vector<std::string_view>& arguments) {
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == "-platform" || arguments[i] == "--platform")
            return arguments[i + 1];
    return environment("QT_QPA_PLATFORM");
}

} // namespace

bool displayAvailable(const std::vector<std::string_view>& arguments) {
    const std::string_view platform = platformNamed(arguments);
    // offscreen, vnc, eglfs and the like need no display; a list such as "wayland;xcb"
    // begins with one that does.
    if (!platform.empty() && !platform.starts_with("xcb") && !platform.starts_with("wayland"))
        return true;
    return xDisplayAnswers(environment("DISPLAY")) ||
           waylandDisplayAnswers(environment("WAYLAND_DISPLAY"));
}

} // namespace yuesheng
