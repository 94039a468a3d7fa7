/*
 * Builds the whole prefixed line first, then writes and flushes it.
 */
#include "store/log.h"

#include <iostream>

namespace yuesheng::service {

void logToStderr(const std::string& line) {
    std::cerr << ("yuesheng-service: " + line + '\n') << std::flush;
}

} // namespace yuesheng::service
