// The upstream client's reading of the lyrics database's JSON: whatever the bytes, what it
// keeps holds to its bounds, and what the service writes of those records (api_json) reads
// back the same.
#include "api/api_json.h"
#include "core/text_codec.h"
#include "fuzz_check.h"
#include "upstream/upstream_answer.h"

#include <set>

namespace {

using namespace yuesheng;
using namespace yuesheng::service;
namespace limits = answer_limits;

// Holds for a record from either parser; both bounds of the id are inclusive, so 0 fails and
// limits::maxId passes.
void checkBounds(const UpstreamRecord& r) {
    FUZZ_CHECK(r.id >= 1 && r.id <= limits::maxId);
    FUZZ_CHECK(!r.title.empty());
    for (const std::string* name : {&r.title, &r.artist, &r.album}) {
        FUZZ_CHECK(name->size() <= limits::maxNameBytes);
        FUZZ_CHECK(isValidUtf8(*name));
    }
    // The flag and the text must agree in both directions, since trackOf goes by the flag alone to
    // decide whether the text is written.
    FUZZ_CHECK(r.synced == !r.syncedLyrics.empty());
    FUZZ_CHECK(r.syncedLyrics.size() <= limits::maxLyricsBytes && isValidUtf8(r.syncedLyrics));
    // Absent plain lyrics pass; present ones may be empty.
    if (r.plainLyrics)
        FUZZ_CHECK(r.plainLyrics->size() <= limits::maxLyricsBytes && isValidUtf8(*r.plainLyrics));
    FUZZ_CHECK(r.duration >= 0);
}

// Unsynced records get nullopt rather than an empty string, while plain lyrics pass on as they
// are, absent or empty.
ApiTrack trackOf(const UpstreamRecord& r) {
    return {songRecord(r), r.plainLyrics,
            r.synced ? std::optional<std::string>(r.syncedLyrics) : std::nullopt};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view json = fuzz::bytesOf(data, size);
    std::string why;
    if (const auto records = parseSearchAnswer(json, why)) {
        FUZZ_CHECK(records->size() <= limits::maxRecords);
        std::set<std::int64_t> ids;
        std::vector<ApiTrack> tracks;
        for (const UpstreamRecord& r : *records) {
            checkBounds(r);
            // insert reports false for an id already in the set, so a repeated id fails here.
            FUZZ_CHECK(ids.insert(r.id).second);
            tracks.push_back(trackOf(r));
        }
        // Order counts: ids 7, 3 must come back as 7, 3. An empty list must also parse again, to
        // zero records.
        const auto again = parseSearchAnswer(apiTracksJson(tracks), why);
        FUZZ_CHECK(again && again->size() == records->size());
        for (std::size_t i = 0; i < records->size(); ++i)
            FUZZ_CHECK((*again)[i] == (*records)[i]);
    } else {
        FUZZ_CHECK(!why.empty());
    }
    // The same bytes tried as a single record, whichever way the first parse went.
    if (const auto record = parseRecord(json, why)) {
        checkBounds(*record);
        const auto again = parseRecord(apiTrackJson(trackOf(*record)), why);
        FUZZ_CHECK(again && *again == *record);
    }
    return 0;
}
