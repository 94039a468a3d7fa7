#pragma once
// The room a row has on the page being filled: the most bytes of data for which the fill
// says it still fits (fits is monotonic: more data never fits where less does not).

#include <cstddef>

namespace yuesheng::service {

template <class Fits> std::size_t mostThatFits(std::size_t most, const Fits& fits) {
    if (!fits(0))
        return 0;
    std::size_t low = 0, high = most;
    while (low < high) {
        const std::size_t mid = (low + high + 1) / 2;
        if (fits(mid))
            low = mid;
        else
            high = mid - 1;
    }
    return low;
}

} // namespace yuesheng::service
