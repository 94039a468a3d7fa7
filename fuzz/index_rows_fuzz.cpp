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

// Feeds the same raw bytes to three decoders in turn, with no valid row built first. A broken
// property aborts through FUZZ_CHECK, so reaching the return means that all held.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes = yuesheng::fuzz::bytesOf(data, size);

    const std::vector<std::int64_t> ids = decodeIds(bytes);
    // Sorted with no equal neighbours means strictly ascending, so checking the front alone rules
    // out negative ids everywhere.
    FUZZ_CHECK(std::is_sorted(ids.begin(), ids.end()));
    FUZZ_CHECK(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
    FUZZ_CHECK(ids.empty() || ids.front() >= 0);
    // Compares ids, not bytes, since damaged input need not be what encodeIds would write.
    FUZZ_CHECK(decodeIds(encodeIds(ids)) == ids);

    std::vector<std::int64_t> found;
    for (const int bits : {0, 16, 21})
        for (const std::int64_t span : {std::int64_t{1}, std::int64_t{3000000}, std::int64_t{1} << 40}) {
            const RareRows form{bits, span};
            // An empty input has no data[0] to read; otherwise the bucket is 0 to 255, which fits
            // 16 and 21 bits alike.
            const std::int64_t bucket = size > 0 && bits > 0 ? data[0] : 0;
            for (const RareList& l : decodeRare(bytes, bucket, form)) {
                FUZZ_CHECK(findRare(bytes, l.key, form, found));
                std::string row;
                appendRare(row, l.key, l.ids, form);
                // The new row is decoded under the bucket computed from its key, so rareBucket,
                // appendRare and decodeRare must agree.
                const std::int64_t own = rareBucket(l.key, bits);
                FUZZ_CHECK(decodeRare(row, own, form).size() == 1 &&
                           decodeRare(row, own, form)[0].ids == l.ids &&
                           decodeRare(row, own, form)[0].key == l.key);
            }
        }
    // The pairs put the key before, at and far past first: with first 1000, keys 0, 1000 and 2^40.
    for (const std::int64_t first : {std::int64_t{0}, std::int64_t{1000}})
        for (const std::int64_t key : {std::int64_t{0}, std::int64_t{1000}, std::int64_t{1} << 40}) {
            exactIdsIn(bytes, first, key, 1000, found);
            FUZZ_CHECK(found.size() <= 1000);
        }
    return 0;
}
