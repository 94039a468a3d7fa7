#pragma once
// How the online upstream is asked: where, and within which times.

#include <chrono>
#include <string>

namespace yuesheng::service {

/// A public lyrics database asked after the folder (GET base/api/search?q=...).
struct UpstreamOptions {
    std::string baseUrl = "https://lrclib.net";
    std::chrono::milliseconds connectTimeout{2000};
    std::chrono::milliseconds totalTimeout{8000};
    /// After a timeout or a refused connection the database is not asked for this long.
    std::chrono::milliseconds unreachablePause{60000};
};

} // namespace yuesheng::service
