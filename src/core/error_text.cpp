#include "core/error_text.h"

#include "core/gbk.h"

namespace yuesheng {

std::string applicationTitle(std::string_view programFile) {
    if (const auto slash = programFile.rfind('/'); slash != std::string_view::npos)
        programFile.remove_prefix(slash + 1);
    if (const auto dot = programFile.find('.'); dot != std::string_view::npos)
        programFile = programFile.substr(0, dot);
    std::string title(programFile);
    for (std::size_t i = 1; i < title.size(); ++i)
        title[i] = asciiToLower(title[i]);
    return title;
}

std::string errorReportText(std::string_view message) {
    std::string text(message);
    // A multi-byte character's last byte is >= 0x80, so its code is above '.' too.
    if (!text.empty() && static_cast<unsigned char>(text.back()) > '.')
        text += '.';
    return text;
}

} // namespace yuesheng
