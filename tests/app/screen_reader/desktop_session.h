#pragma once
// A desktop of the test's own, for a test that needs what the offscreen platform lacks:
// a virtual X display (Xvfb) and a session bus (dbus-daemon) on which the accessibility
// bus and its registry are started when first asked for. Both end with the object.

#include <string>
#include <sys/types.h>

namespace yuesheng::test {

class DesktopSession {
  public:
    /// Starts both and sets DISPLAY and DBUS_SESSION_BUS_ADDRESS of this process to them.
    DesktopSession();
    ~DesktopSession();
    DesktopSession(const DesktopSession&) = delete;
    DesktopSession& operator=(const DesktopSession&) = delete;

    /// Empty once both run; else what failed.
    const std::string& failure() const { return m_failure; }

  private:
    /// Runs program with args, "{fd}" in them replaced by the number of the pipe it
    /// writes its one line to; that line, or empty when none came within 20 s.
    std::string startAndRead(pid_t& pid, const char* program,
                             std::initializer_list<const char*> args);

    pid_t m_display = 0;
    pid_t m_bus = 0;
    std::string m_failure;
};

} // namespace yuesheng::test
