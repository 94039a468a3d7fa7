#pragma once
// The one place where GBK byte strings meet Qt's UTF-16 strings.

#include <QString>
#include <string>
#include <string_view>

namespace yuesheng {

/// UTF-16 to GBK bytes (GB18030 for characters outside GBK, so nothing is lost).
std::string toGbk(const QString& text);

/// GBK (GB18030) bytes to UTF-16.
QString fromGbk(std::string_view gbk);

} // namespace yuesheng
