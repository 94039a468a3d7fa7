#pragma once
// The pages of the lyrics search service, in the shape the program reads: one title
// link per match (搜索 "TITLE SINGER") followed right away by its LRC link
// (LRC歌词下载), or an input whose value is 再试一次 when nothing matched.
//
// All text in and out is UTF-8; encodePage turns a finished page into GBK on request.
//
// The room pages/ holds these pages and the content type of the LRC files they link. It
// uses the store interface (store/) and core, never a store itself.

#include "store/song_store.h"

#include <string>
#include <string_view>
#include <vector>

namespace yuesheng::service {

enum class PageEncoding { Utf8, Gbk };

/// One match of a results page. An empty lrcHref gives a title link with no LRC link.
struct PageEntry {
    std::string title;
    std::string singer;
    std::string lrcHref;
};

/// &, <, >, " and ' as character references; characters a page may not hold (NUL, the C0
/// controls but TAB, LF, FF and CR, and DEL) as U+FFFD.
std::string htmlEscape(std::string_view text);

/// 搜索 "TITLE SINGER" (the singer and its blank left out when empty). Straight double
/// quotes inside title or singer become ＂ so that they cannot end the title early;
/// control characters become blanks; blanks at the end are left out.
std::string titleLinkText(std::string_view title, std::string_view singer);

/// "/lyric.so?query=" and the query percent-encoded as UTF-8.
std::string searchHref(std::string_view query);

/// Doctype, head with the charset of the encoding, the page title and headExtra (markup
/// placed as is, e.g. a script), and the start of the body.
std::string pageStart(std::string_view pageTitle, PageEncoding encoding,
                      std::string_view headExtra = {});
/// The list of matches: each title link, then its LRC link when it has one.
std::string resultItems(const std::vector<PageEntry>& entries);
/// The nothing-found notice with its 再试一次 input.
std::string nothingFoundBlock(std::string_view query);
inline constexpr std::string_view pageEnd = "</body>\n</html>\n";

/// A whole results page, or the nothing-found page when entries is empty.
std::string renderResultsPage(std::string_view query, const std::vector<PageEntry>& entries,
                              PageEncoding encoding = PageEncoding::Utf8);
std::string renderNothingFoundPage(std::string_view query,
                                   PageEncoding encoding = PageEncoding::Utf8);

/// The page (built in UTF-8) in the given encoding.
std::string encodePage(std::string utf8Page, PageEncoding encoding);
/// "text/html; charset=utf-8" or "text/html; charset=gbk".
std::string pageContentType(PageEncoding encoding);
/// The type of a served LRC file: "text/plain; charset=utf-8" or "text/plain; charset=gbk".
std::string lrcContentType(Charset charset);

} // namespace yuesheng::service
