// A results page's links as the program reads them: the title and the LRC address the
// service wrote for any song come back out of the result extraction.
#include "core/result_extraction.h"
#include "core/text_codec.h"
#include "core/text_decode.h"
#include "fuzz_check.h"
#include "pages/lyric_pages.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace yuesheng;
    // title NUL singer NUL LRC address
    const auto [rawTitle, rest] = fuzz::splitAtNul(fuzz::bytesOf(data, size));
    const auto [rawSinger, rawHref] = fuzz::splitAtNul(rest);
    const std::string title = repairUtf8(rawTitle), singer = repairUtf8(rawSinger);
    std::string href = repairUtf8(rawHref);
    std::erase_if(href, [](char c) { return c == '\n' || c == '\t'; });

    // Link-list lines: link text, TAB, address; the page's text in GBK.
    const std::string titleText = service::titleLinkText(title, singer);
    const std::vector<std::string> lines = {
        utf8ToGbk(titleText) + "\t" + utf8ToGbk(service::searchHref(title)),
        utf8ToGbk("LRC歌词下载") + "\t" + utf8ToGbk(href),
    };
    const ExtractedResults found = extractResults(lines);
    FUZZ_CHECK(found.titleSeen);
    FUZZ_CHECK(found.results.size() == 1);
    FUZZ_CHECK(found.results[0].Url == utf8ToGbk(href));

    // The title: 下载: and the song (and singer); quotes and control characters aside,
    // exactly as given.
    const std::string shown = gbkToUtf8(found.results[0].Title);
    constexpr std::string_view prefix = "下载:";
    FUZZ_CHECK(shown.starts_with(prefix));
    std::string expected = singer.empty() ? title : title + " " + singer;
    while (expected.ends_with(' '))
        expected.pop_back();
    const auto plain = [](std::string_view s) {
        for (const char c : s)
            if (c == '"' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                return false;
        return true;
    };
    if (plain(expected))
        FUZZ_CHECK(shown.substr(prefix.size()) == expected);
    else
        FUZZ_CHECK(shown.find('"') == std::string::npos);
    // The rendered page holds the link text, escaped.
    const std::string page = service::renderResultsPage(title, {{title, singer, href}});
    FUZZ_CHECK(page.find(service::htmlEscape(titleText)) != std::string::npos);
    return 0;
}
