#pragma once
// Reads our own service pages back the way the program sees them through the page's
// document: its links as "text TAB address" lines in GBK, and its input values. A
// pattern reader, good enough for the regular markup the service writes.

#include <string>
#include <utility>
#include <vector>

namespace yuesheng::test {

/// The page's links in document order as GBK link-list lines: the link text with its
/// character references decoded and its blanks collapsed, a TAB, and the href made
/// absolute against origin ("http://host:port"). Template contents are not links.
std::vector<std::string> pageLinkLines(const std::string& utf8Page, const std::string& origin);

/// The value attributes of the page's input elements, decoded, in UTF-8.
std::vector<std::string> pageInputValues(const std::string& utf8Page);

/// A form of the page as a browser submits it: the fields are its named inputs (name and
/// value, decoded, in UTF-8), in document order.
struct PageForm {
    std::string action, method;
    std::vector<std::pair<std::string, std::string>> fields;
};
std::vector<PageForm> pageForms(const std::string& utf8Page);

/// True when the page shows the nothing-found input (value 再试一次).
bool showsNothingFound(const std::string& utf8Page);

} // namespace yuesheng::test
