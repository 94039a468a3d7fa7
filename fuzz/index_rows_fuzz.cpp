// The index's packed rows as a damaged file may hold them: any bytes decode to ascending
// ids within the row, and what a row is made of decodes to itself.
#include "dump/exact_buckets.h"
#include "dump/posting_codec.h"
#include "dump/rare_lists.h"
#include "fuzz_check.h"

#include <algorithm>
#include <string>
#include <vector>

using namespace yuesheng::service;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = yuesheng::fuzz::bytesOf(data, size);

    const std::vector<std::int64_t> ids = decodeIds(bytes);
    FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()));
    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    FUZZ_CHECK(ids.empty() || ids.front() >= 0);
    FUZZ_CHECK(decodeIds(encodeIds(ids)) == ids);

    std::vector<std::int64_t> found;
    for (const int bits : {0, 16, 21}) {
        const std::int64_t bucket = size > 0 && bits > 0 ? data[0] : 0;
        for (const RareList& l : decodeRare(bytes, bucket, bits)) {
            FUZZ_CHECK(findRare(bytes, l.key, bits, found));
            std::string row;
            appendRare(row, l.key, l.ids, bits);
            const std::int64_t own = rareBucket(l.key, bits);
            FUZZ_CHECK(decodeRare(row, own, bits).size() == 1 &&
                       decodeRare(row, own, bits)[0].ids == l.ids &&
                       decodeRare(row, own, bits)[0].key == l.key);
        }
    }
    for (const int bits : {8, 17, 30}) {
        exactIdsIn(bytes, size > 0 ? data[0] : 0, bits, 1000, found);
        FUZZ_CHECK(found.size() <= 1000);
    }
    return 0;
}
