#pragma once
// The page queries as calls into the page and their answers as values: what a query
// sends (its name and arguments to page_queries.js) and how its answer is read back.
// No page is touched here; the browser control runs the calls.

#include <QString>
#include <QVariantMap>

#include <functional>
#include <string>
#include <vector>

namespace yuesheng {

/// The answer of a page query: ok with a value, or not ok with a message (GBK).
template <class T> struct PageReply {
    bool ok = false;
    T value{};
    std::string error;
};
using BoolReply = std::function<void(const PageReply<bool>&)>;
using LinesReply = std::function<void(const PageReply<std::vector<std::string>>&)>;

/// What a poll tick asks the page (GBK): HasImage's text and HasElement's three.
struct PageQuestions {
    std::string imageText;
    std::string tagName;
    std::string attributeName;
    std::string attributeValue;
};

/// The answers of one reading of the page, each as HasImage, HasElement and GetLinks
/// give it, all read from one document at one moment.
struct PageReading {
    PageReply<bool> image;
    PageReply<bool> element;
    PageReply<std::vector<std::string>> links;
    /// The document has been parsed to its end (it may still load images and such).
    bool parsed = false;
};
using ReadingReply = std::function<void(const PageReading&)>;

/// The code that runs the query name of script (page_queries.js) with arguments (a JSON
/// array) in the page.
QString pageQueryCall(const QString& script, const QString& name, const QString& arguments);

/// The plain object a query answered when it is ok; else empty, with the reason in error.
QVariantMap answerObject(const QVariant& value, std::string& error);

// Each query's arguments (a JSON array) and the reading of its answer; texts are GBK.
QString elementQueryArguments(const std::string& tagName, const std::string& attributeName,
                              const std::string& attributeValue);
PageReply<bool> elementAnswer(const QVariant& value, const std::string& tagName,
                              const std::string& attributeValue);
QString imageQueryArguments(const std::string& text);
/// loweredText: the text asked for, ASCII letters folded to lower case.
PageReply<bool> imageAnswer(const QVariant& value, const std::string& loweredText);
PageReply<std::vector<std::string>> linesAnswer(const QVariant& value);
QString tickQueryArguments(const PageQuestions& questions);
PageReading tickAnswer(const QVariant& value, const PageQuestions& questions);

} // namespace yuesheng
