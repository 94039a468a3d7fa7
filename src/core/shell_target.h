#pragma once
#include <string>
#include <string_view>

namespace yuesheng {

/// The working directory handed along when a target is opened: the target up to and
/// including its last '/' or ':' (never a trail byte of a GBK character); empty when
/// it has neither. For a web address without a path this is the scheme and its colon.
std::string shellWorkingDirectory(std::string_view target);

} // namespace yuesheng
