#pragma once
// An environment variable set (or unset) for the rest of a scope, then given back the
// value it had, or unset again if it was unset: how a test changes its own process's
// environment for a while.

#include <optional>
#include <string>

namespace yuesheng::test {

class ScopedEnv {
  public:
    /// Sets name to value; nullopt unsets it. An empty value is set, not unset.
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

    /// Another value for the rest of the same scope.
    void set(const std::optional<std::string>& value);

  private:
    const std::string m_name;
    std::optional<std::string> m_before;
};

} // namespace yuesheng::test
