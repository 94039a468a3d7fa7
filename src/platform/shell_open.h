#pragma once
#include <string>

namespace yuesheng {

/// Hands a document or web address to the desktop (xdg-open) for its default action.
/// GBK texts. True when the desktop took the request: the target is not empty, a
/// local file named by it exists, and the opener could be started. Reports nothing.
/// GUI thread only.
bool ShellOpen(const std::string& target, const std::string& parameters);

} // namespace yuesheng
