/*
 * Builds the HTML of the result and nothing-found pages as UTF-8 strings and turns a finished page
 * into GBK only at the end. The render functions go from pageStart through a body block to
 * pageEnd, then pass the whole string to encodePage. Text is made safe where it enters the markup:
 * percent-encoded in search links, escaped elsewhere, so callers hand over raw text. The same
 * PageEncoding must reach pageStart, encodePage and pageContentType, or the declared charset and
 * the bytes disagree.
 */
#include "pages/lyric_pages.h"

#include "core/text_codec.h"

namespace yuesheng::service {

namespace {

constexpr std::string_view fullwidthQuote = "＂"; // in GBK too (A3 A2)

// Link text: a straight double quote would end the title the program cuts out, and a
// TAB or line break would break the program's "text TAB address" lines.
void appendLinkPart(std::string& out, std::string_view part) {
    // Going byte by byte is fine for UTF-8: every byte of a multi-byte character is 0x80 or above,
    // so none can pass for a quote or a control character.
    for (const char c : part) {
        if (c == '"')
            out += fullwidthQuote;
        else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
            out += ' ';
        else
            out += c;
    }
}

// Joins raw text, such as 歌词搜索 - WORDS; pageStart does the escaping, and escaping here too would
// show &amp; to the reader.
std::string documentTitle(std::string_view heading, std::string_view query) {
    std::string t(heading);
    if (!query.empty()) {
        t += " - ";
        t += query;
    }
    return t;
}

// NUL, the other C0 controls but TAB, LF, FF and CR, and DEL: characters an HTML page may
// not hold (a NUL from %00 would stand raw in the echoed query).
bool notAllowedInPage(char c) {
    // Where char is signed, bytes from 0x80 up are negative and would count as below 0x20; without
    // the cast, Chinese text would turn into replacement characters.
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && c != '\t' && c != '\n' && c != '\f' && c != '\r') || b == 0x7F;
}

constexpr std::string_view replacementCharacter = "\xEF\xBF\xBD"; // U+FFFD

// A single pass over the input, so the & of a reference just written is not escaped again. Both
// quote marks are covered, which makes the outcome fit for attribute values as well as text.
void appendEscaped(std::string& out, std::string_view text) {
    for (const char c : text) {
        if (notAllowedInPage(c)) {
            out += replacementCharacter;
            continue;
        }
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
}

// Leaves only letters, digits and -_.~ as they are: the outcome needs no HTML escaping.
void appendPercentEncoded(std::string& out, std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        const bool plain = (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') ||
                           (b >= '0' && b <= '9') || b == '-' || b == '_' || b == '.' || b == '~';
        if (plain) {
            out += c;
        } else {
            // The high half of the byte comes first: a blank, 0x20, gives %20, and the three bytes
            // of 词 give %E8%AF%8D.
            out += '%';
            out += hex[b >> 4];
            out += hex[b & 0x0F];
        }
    }
}

} // namespace

std::string htmlEscape(std::string_view text) {
    std::string out;
    // The extra eighth is only a guess at the growth; a text with more to escape makes the string
    // grow by itself.
    out.reserve(text.size() + text.size() / 8);
    appendEscaped(out, text);
    return out;
}

std::string titleLinkText(std::string_view title, std::string_view singer) {
    std::string t = "搜索 \"";
    appendLinkPart(t, title);
    if (!singer.empty()) {
        t += ' ';
        appendLinkPart(t, singer);
    }
    // A text ending in 搜索 and a blank would put a second title marker before the
    // closing quote, and the program would list an empty title.
    while (t.back() == ' ')
        t.pop_back();
    // The trimming loop needs no check for an empty string, as it stops at the opening quote at
    // the latest. A title A"B with no singer ends up as 搜索 "A＂B".
    t += '"';
    return t;
}

std::string searchHref(std::string_view query) {
    std::string href = "/lyric.so?query=";
    appendPercentEncoded(href, query);
    return href;
}

std::string pageStart(std::string_view pageTitle, PageEncoding encoding,
                      std::string_view headExtra) {
    std::string p = "<!DOCTYPE html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"";
    p += encoding == PageEncoding::Gbk ? "gbk" : "utf-8";
    p += "\">\n<title>";
    p += htmlEscape(pageTitle);
    p += "</title>\n";
    // Goes in unescaped, unlike the title, so it must be finished markup in UTF-8.
    p += headExtra;
    p += "</head>\n<body>\n<h1>歌词搜索</h1>\n";
    return p;
}

std::string resultItems(const std::vector<PageEntry>& entries) {
    std::string out = "<ol class=\"results\">\n";
    out.reserve(entries.size() * 256);
    for (const PageEntry& e : entries) {
        out += "<li><a class=\"title\" href=\"/lyric.so?query=";
        // Written straight into out, with the same address form as searchHref. Title and singer
        // are joined by an encoded blank, so the link searches for both.
        appendPercentEncoded(out, e.title);
        if (!e.singer.empty()) {
            out += "%20";
            appendPercentEncoded(out, e.singer);
        }
        out += "\">";
        // titleLinkText has to run before the escaping: it replaces the quotes inside the names,
        // so the only &quot; left are the two that mark the title's ends.
        appendEscaped(out, titleLinkText(e.title, e.singer));
        out += "</a>";
        if (!e.lrcHref.empty()) {
            out += " <a class=\"lrc\" href=\"";
            appendEscaped(out, e.lrcHref);
            out += "\">LRC歌词下载</a>";
        }
        out += "</li>\n";
    }
    out += "</ol>\n";
    return out;
}

std::string nothingFoundBlock(std::string_view query) {
    std::string out = "<p class=\"none\">没有找到";
    if (!query.empty()) {
        out += " “";
        out += htmlEscape(query);
        out += "”";
    }
    out += "的歌词。</p>\n";
    out += "<form action=\"/lyric.so\" method=\"get\">"
           "<input type=\"text\" name=\"query\" value=\"";
    // The query stands inside a double-quoted attribute, where an unescaped quote would end the
    // value early.
    out += htmlEscape(query);
    out += "\"> <input type=\"submit\" value=\"再试一次\">"
           "</form>\n";
    return out;
}

std::string renderResultsPage(std::string_view query, const std::vector<PageEntry>& entries,
                              PageEncoding encoding) {
    if (entries.empty())
        return renderNothingFoundPage(query, encoding);
    std::string p = pageStart(documentTitle("歌词搜索", query), encoding);
    p += resultItems(entries);
    p += pageEnd;
    return encodePage(std::move(p), encoding);
}

std::string renderNothingFoundPage(std::string_view query, PageEncoding encoding) {
    std::string p = pageStart(documentTitle("没有找到歌词", query), encoding);
    p += nothingFoundBlock(query);
    p += pageEnd;
    return encodePage(std::move(p), encoding);
}

// Meant for a whole page, markup included. UTF-8 pages are handed back as they came.
std::string encodePage(std::string utf8Page, PageEncoding encoding) {
    if (encoding == PageEncoding::Gbk)
        return utf8ToGbk(utf8Page);
    return utf8Page;
}

std::string pageContentType(PageEncoding encoding) {
    return encoding == PageEncoding::Gbk ? "text/html; charset=gbk" : "text/html; charset=utf-8";
}

std::string lrcContentType(Charset charset) {
    return charset == Charset::Gbk ? "text/plain; charset=gbk" : "text/plain; charset=utf-8";
}

} // namespace yuesheng::service
