// Result extraction from any link-list lines: never more results than title lines or
// LRC lines, and every result taken from a title line and the LRC line after it.
#include "core/result_extraction.h"
#include "core/search.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yuesheng;
    const std::vector<std::string> lines = fuzz::splitAtLf(fuzz::bytesOf(data, size));
    const ExtractedResults found = extractResults(lines);

    std::size_t titleLines = 0, lrcLines = 0;
    for (const std::string& line : lines) {
        titleLines += line.find(marker::titleLink) != std::string::npos;
        lrcLines += line.find(marker::lrcLink) != std::string::npos;
    }
    FUZZ_CHECK(found.results.size() <= titleLines);
    FUZZ_CHECK(found.results.size() <= lrcLines);
    FUZZ_CHECK(found.titleSeen == (titleLines > 0));

    // In page order, each address the end of an LRC line that follows a title line.
    std::size_t next = 1;
    for (const Flrc& result : found.results) {
        FUZZ_CHECK(result.Title.find('"') == std::string::npos);
        while (next < lines.size() &&
               !(lines[next - 1].find(marker::titleLink) != std::string::npos &&
                 lines[next].find(marker::lrcLink) != std::string::npos &&
                 lines[next].ends_with(result.Url)))
            ++next;
        FUZZ_CHECK(next < lines.size());
        ++next;
    }
    return 0;
}
