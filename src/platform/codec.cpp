/*
 * Both directions go through UTF-8, the form the core codec shares with Qt, and pass explicit
 * sizes instead of relying on a terminator.
 */
#include "platform/codec.h"

#include "core/text_codec.h"

namespace yuesheng {

std::string toGbk(const QString& text) {
    const QByteArray utf8 = text.toUtf8();
    return utf8ToGbk(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())));
}

QString fromGbk(std::string_view gbk) {
    const std::string utf8 = gbkToUtf8(gbk);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

} // namespace yuesheng
