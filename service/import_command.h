#pragma once
// The command line of `yuesheng-service import ...` (the arguments after "import").

#include <string>
#include <vector>

namespace yuesheng::service {

/// Runs the import the arguments ask for; the process's exit code (2: wrong arguments).
int runImportCommand(const std::vector<std::string>& args);

std::string importUsageText();

} // namespace yuesheng::service
