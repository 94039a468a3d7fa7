#pragma once
// Waits for what another thread or process makes true, without an event loop (the Qt
// tests' waitUntil in wait.h runs one): polls in short steps, up to a generous bound.

#include <chrono>
#include <thread>

namespace yuesheng::test {

/// True once condition() holds; false when it still does not after bound.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

} // namespace yuesheng::test
