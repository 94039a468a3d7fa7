#include "platform/font_warm_up.h"

#include <fontconfig/fontconfig.h>

namespace yuesheng {

// FcInit reads the configuration and the font caches once per process (several ms); it
// is safe to call from any thread, and Qt's own later call finds the work done.
FontConfigWarmUp::FontConfigWarmUp() : m_thread([] { FcInit(); }) {}

FontConfigWarmUp::~FontConfigWarmUp() { m_thread.join(); }

} // namespace yuesheng
