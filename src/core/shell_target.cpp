/*
 * Cuts a target after its last separator, walking it forward one whole GBK character at a time.
 */
#include "core/shell_target.h"

#include "core/gbk.h"

namespace yuesheng {

std::string shellWorkingDirectory(std::string_view target) {
    std::size_t end = 0; // one past the last separator seen
    for (std::size_t i = 0; i < target.size();) {
        const std::size_t n = gbkCharLength(target, i);
        if (n == 1 && (target[i] == '/' || target[i] == ':'))
            end = i + 1;
        i += n;
    }
    return std::string(target.substr(0, end));
}

} // namespace yuesheng
