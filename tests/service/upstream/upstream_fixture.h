#pragma once
// What the upstream's tests share: quick time limits, answers as the public API writes
// them, and the log lines an upstream writes.

#include "api/api_json.h"
#include "support/log_lines.h"
#include "upstream/upstream_options.h"

#include <chrono>
#include <string>
#include <vector>

namespace yuesheng::service {

inline UpstreamOptions quick(const std::string& baseUrl) {
    UpstreamOptions o;
    o.baseUrl = baseUrl;
    o.connectTimeout = std::chrono::milliseconds(1000);
    o.totalTimeout = std::chrono::milliseconds(1000);
    return o;
}

// Search answers of records with synced lyrics, as the public API writes them.
inline std::string answerOf(const std::vector<ApiTrack>& tracks) {
    return apiTracksJson(tracks);
}

inline ApiTrack syncedTrack(std::int64_t id, const std::string& title, std::string lyrics) {
    return {{id, title, "A", "", 0, false, true}, std::nullopt, std::move(lyrics)};
}

} // namespace yuesheng::service
