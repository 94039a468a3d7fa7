/*
 * The constructor saves the old value before its first change and set() never touches that copy,
 * so the destructor restores it however often set() ran.
 */
#include "support/scoped_env.h"

#include <cstdlib>

namespace yuesheng::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : m_name(std::move(name)) {
    if (const char* before = std::getenv(m_name.c_str()))
        m_before = before;
    set(value);
}

ScopedEnv::~ScopedEnv() {
    set(m_before);
}

void ScopedEnv::set(const std::optional<std::string>& value) {
    if (value)
        ::setenv(m_name.c_str(), value->c_str(), 1);
    else
        ::unsetenv(m_name.c_str());
}

} // namespace yuesheng::test
