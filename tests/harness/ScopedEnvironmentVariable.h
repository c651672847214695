#pragma once

#include <optional>
#include <string>

namespace zq::test
{
// Sets an environment variable (or, given no value, removes it) for its
// lifetime, then restores it.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const std::optional<std::string>& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    std::string variable;
    std::string previous;
    bool hadPrevious = false;
};
} // namespace zq::test
