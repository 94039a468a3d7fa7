/*
 * Builds the text of calls into the page and turns the answers back into GBK values. Each query's
 * arguments become a compact JSON array, which pageQueryCall joins to the script. The answer comes
 * back as a QVariant; readAnswer lets answerObject check its ok flag and then applies the query's
 * own reader. The final comparisons are made here on GBK bytes, so the texts given to an answer
 * function must be those its query was built from. A tick bundles three queries in one call and
 * reads each part with the same functions as a single query.
 */
#include "platform/page_reading.h"

#include "core/gbk.h"
#include "platform/codec.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QVariant>

#include <array>
#include <string_view>

namespace yuesheng {

namespace {

QString jsonArguments(const QJsonArray& arguments) {
    return QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
}

// The seven member names the element query reads; any other name reads nothing.
QJsonValue memberName(const std::string& attributeName) {
    static constexpr std::array<std::string_view, 7> names = {"src",   "name", "value", "type",
                                                              "class", "id",   "uigs"};
    // The listed spelling is sent, not the caller's: "SRC" goes out as "src", while "href" goes
    // out as null.
    const std::string lowered = asciiLowerBytes(attributeName);
    for (std::string_view name : names)
        if (lowered == name)
            return QJsonValue(QString::fromLatin1(name.data(), qsizetype(name.size())));
    return QJsonValue(QJsonValue::Null);
}

QJsonArray elementArray(const std::string& tagName, const std::string& attributeName,
                        const std::string& attributeValue) {
    return QJsonArray{fromGbk(tagName), memberName(attributeName), fromGbk(attributeValue)};
}

// Conversions of a query's answer. A failure there (a huge list that cannot be held,
// a conversion error) is an answer that is not ok, never an error of the event loop.
template <class T, class Read> PageReply<T> readAnswer(const QVariant& value, Read read) {
    PageReply<T> result;
    try {
        const QVariantMap map = answerObject(value, result.error);
        // An ok answer holds at least its ok member, so an empty map can only mean failure, and
        // answerObject has already put the reason in result.error.
        if (map.isEmpty())
            return result;
        result.value = read(map);
        result.ok = true;
    } catch (const std::exception& e) {
        // Starts from a fresh reply, so no half-read value stays beside the error.
        result = PageReply<T>{};
        result.error = e.what();
    }
    return result;
}

} // namespace

QString pageQueryCall(const QString& script, const QString& name, const QString& arguments) {
    // (function)("name", [arguments]); the name as a JSON string literal.
    const QString quotedName = jsonArguments(QJsonArray{name}).mid(1).chopped(1);
    return QLatin1Char('(') + script + QStringLiteral(")(") + quotedName + QLatin1Char(',') +
           arguments + QLatin1Char(')');
}

QVariantMap answerObject(const QVariant& value, std::string& error) {
    if (!value.isValid() || value.typeId() != QMetaType::QVariantMap) {
        error = "the page gave no answer";
        return {};
    }
    QVariantMap map = value.toMap();
    // A missing ok member converts to false and so counts as a failure.
    if (!map.value(QStringLiteral("ok")).toBool()) {
        const QString message = map.value(QStringLiteral("error")).toString();
        error = toGbk(message.isEmpty() ? QStringLiteral("the page could not be read") : message);
        return {};
    }
    return map;
}

QString elementQueryArguments(const std::string& tagName, const std::string& attributeName,
                              const std::string& attributeValue) {
    return jsonArguments(elementArray(tagName, attributeName, attributeValue));
}

// The page sends back the values that match for sure and those only the GBK fold can
// decide; see page_queries.js.
PageReply<bool> elementAnswer(const QVariant& value, const std::string& tagName,
                              const std::string& attributeValue) {
    return readAnswer<bool>(value, [&](const QVariantMap& map) {
        for (const QVariant& entry : map.value(QStringLiteral("found")).toList()) {
            const QVariantList found = entry.toList();
            // An entry is a list of a value and, optionally, a tag name. With one item there is no
            // tag left to compare, and the value alone decides.
            const bool tagMatches =
                found.size() < 2 || equalsAsciiFolded(toGbk(found[1].toString()), tagName);
            if (tagMatches && equalsAsciiFolded(toGbk(found[0].toString()), attributeValue))
                return true;
        }
        return false;
    });
}

QString imageQueryArguments(const std::string& text) {
    return jsonArguments(QJsonArray{fromGbk(text)});
}

PageReply<bool> imageAnswer(const QVariant& value, const std::string& loweredText) {
    return readAnswer<bool>(value, [&](const QVariantMap& map) {
        // An empty text would be found at position 0 of any address, so it is answered with false
        // before the search.
        if (loweredText.empty())
            return false;
        for (const QVariant& src : map.value(QStringLiteral("found")).toList())
            if (asciiLowerBytes(toGbk(src.toString())).find(loweredText) != std::string::npos)
                return true;
        return false;
    });
}

// The lines keep the page's order. An ok answer without a lines member gives an ok reply with an
// empty list.
PageReply<std::vector<std::string>> linesAnswer(const QVariant& value) {
    return readAnswer<std::vector<std::string>>(value, [](const QVariantMap& map) {
        const QVariantList lines = map.value(QStringLiteral("lines")).toList();
        std::vector<std::string> result;
        result.reserve(std::size_t(lines.size()));
        for (const QVariant& line : lines)
            result.push_back(toGbk(line.toString()));
        return result;
    });
}

QString tickQueryArguments(const PageQuestions& questions) {
    QJsonArray arguments =
        elementArray(questions.tagName, questions.attributeName, questions.attributeValue);
    // The finished array reads image text, tag name, attribute name, attribute value.
    arguments.prepend(fromGbk(questions.imageText));
    return jsonArguments(arguments);
}

PageReading tickAnswer(const QVariant& value, const PageQuestions& questions) {
    PageReading reading;
    std::string error;
    const QVariantMap map = answerObject(value, error);
    // In a good answer each part is an object with its own ok flag, so the image read can fail
    // while the links succeed. In a failed one every read gets the whole value and reports the
    // same reason, which is why the local error is not used. A part absent from a good answer is
    // an invalid QVariant and fails alone.
    const auto part = [&](const char* name) {
        return map.isEmpty() ? value : map.value(QLatin1String(name));
    };
    // A page that gave no answer at all fails each of the three reads.
    reading.image = imageAnswer(part("image"), asciiLowerBytes(questions.imageText));
    reading.element = elementAnswer(part("element"), questions.tagName, questions.attributeValue);
    reading.links = linesAnswer(part("links"));
    // Stays false when the whole answer failed, since the map is then empty.
    reading.parsed = map.value(QStringLiteral("parsed")).toBool();
    return reading;
}

} // namespace yuesheng
