/*
 * Regular expressions pull links, input values and forms out of a page's text, with no document
 * tree built. Each reader captures raw attribute or element text and decodes its character
 * references only after matching, so decoded quotes and angle brackets cannot upset the patterns.
 * Attributes are found only in double quotes and in lower case, as the patterns are
 * case-sensitive.
 */
#include "support/page_reading.h"

#include "core/text_codec.h"

#include <regex>

namespace yuesheng::test {

namespace {

// One pass from left to right: decoded text is never looked at again, so "&amp;lt;" becomes "&lt;"
// and not "<". References outside the table stay as they are.
std::string decodeReferences(const std::string& s) {
    static const std::pair<const char*, const char*> refs[] = {
        {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&#39;", "'"}, {"&amp;", "&"}};
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        bool replaced = false;
        for (const auto& [ref, text] : refs) {
            if (s.compare(i, std::char_traits<char>::length(ref), ref) == 0) {
                out += text;
                i += std::char_traits<char>::length(ref);
                replaced = true;
                break;
            }
        }
        if (!replaced)
            out += s[i++];
    }
    return out;
}

std::string collapseBlanks(const std::string& s) {
    std::string out;
    bool blank = false;
    for (const char c : s) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            blank = true;
            continue;
        }
        // A run of blanks is written only once a later character arrives, which drops leading and
        // trailing ones: " a \n b " gives "a b".
        if (blank && !out.empty())
            out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

std::string withoutTemplates(const std::string& page) {
    static const std::regex templ(R"(<template[\s\S]*?</template>)");
    return std::regex_replace(page, templ, "");
}

} // namespace

std::vector<std::string> pageLinkLines(const std::string& utf8Page, const std::string& origin) {
    static const std::regex link(R"re(<a\b[^>]*\bhref="([^"]*)"[^>]*>([\s\S]*?)</a>)re");
    static const std::regex tag(R"(<[^>]*>)");
    // The match iterators point into this string, so it must outlive the loop.
    const std::string page = withoutTemplates(utf8Page);
    std::vector<std::string> lines;
    for (std::sregex_iterator it(page.begin(), page.end(), link), end; it != end; ++it) {
        std::string href = decodeReferences((*it)[1].str());
        if (href.starts_with("/"))
            href = origin + href;
        // Tags go before references are decoded; the other way round, a literal "&lt;b&gt;" in the
        // text would be removed as a tag. Collapsing also turns tabs into spaces, so the text
        // cannot hold the separator.
        const std::string text =
            collapseBlanks(decodeReferences(std::regex_replace((*it)[2].str(), tag, "")));
        lines.push_back(utf8ToGbk(text) + '\t' + utf8ToGbk(href));
    }
    return lines;
}

// Inputs without a value attribute are skipped, while an empty value yields an empty string.
// Template contents are searched too, unlike for links.
std::vector<std::string> pageInputValues(const std::string& utf8Page) {
    static const std::regex input(R"re(<input\b[^>]*\bvalue="([^"]*)")re");
    std::vector<std::string> values;
    for (std::sregex_iterator it(utf8Page.begin(), utf8Page.end(), input), end; it != end; ++it)
        values.push_back(decodeReferences((*it)[1].str()));
    return values;
}

std::vector<PageForm> pageForms(const std::string& utf8Page) {
    static const std::regex form(R"re(<form\b([^>]*)>([\s\S]*?)</form>)re");
    static const std::regex input(R"re(<input\b[^>]*>)re");
    // A missing attribute and an empty one both give an empty string, so an input with name="" is
    // left out below just like one without a name.
    const auto attribute = [](const std::string& tag, const std::string& name) {
        const std::regex a("\\b" + name + R"re(="([^"]*)")re");
        std::smatch m;
        return std::regex_search(tag, m, a) ? decodeReferences(m[1].str()) : std::string();
    };
    std::vector<PageForm> forms;
    for (std::sregex_iterator it(utf8Page.begin(), utf8Page.end(), form), end; it != end; ++it) {
        PageForm f{attribute((*it)[1].str(), "action"), attribute((*it)[1].str(), "method"), {}};
        const std::string body = (*it)[2].str();
        for (std::sregex_iterator in(body.begin(), body.end(), input); in != end; ++in)
            if (const std::string name = attribute(in->str(), "name"); !name.empty())
                f.fields.emplace_back(name, attribute(in->str(), "value"));
        forms.push_back(std::move(f));
    }
    return forms;
}

bool showsNothingFound(const std::string& utf8Page) {
    for (const std::string& v : pageInputValues(utf8Page))
        if (v == "再试一次")
            return true;
    return false;
}

} // namespace yuesheng::test
