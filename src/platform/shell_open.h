#pragma once
#include <string>

namespace yuesheng {

/// Hands a document or web address to the desktop (xdg-open) for its default action.
/// GBK texts. True when the desktop took the request: the target is not empty, a
/// local file named by it exists, and the opener ran and reported success (or still
/// runs after 3 s). Waits for the opener's answer. Reports nothing. GUI thread only.
bool ShellOpen(const std::string& target, const std::string& parameters);

} // namespace yuesheng
