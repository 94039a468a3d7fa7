#pragma once
#include <string>
#include <vector>

namespace yuesheng {

/// One search result: the text shown in the result list and the address of its
/// LRC file. GBK byte strings.
struct Flrc {
    std::string Title;
    std::string Url;
};

using Flrcs = std::vector<Flrc>;

} // namespace yuesheng
