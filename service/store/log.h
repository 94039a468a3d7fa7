#pragma once
// The service's log: one line per problem, on stderr unless a caller gives a log of its own.

#include <string>

namespace yuesheng::service {

/// "yuesheng-service: " and the line on stderr, in one write so that lines from request
/// threads do not interleave.
void logToStderr(const std::string& line);

} // namespace yuesheng::service
