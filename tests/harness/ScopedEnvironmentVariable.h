#pragma once

#include <string>

namespace zq::test
{
// Sets an environment variable for its lifetime, then restores it.
class ScopedEnvironmentVariable
{
public:
    ScopedEnvironmentVariable (const char* name, const std::string& value);
    ~ScopedEnvironmentVariable();

    ScopedEnvironmentVariable (const ScopedEnvironmentVariable&) = delete;
    ScopedEnvironmentVariable& operator= (const ScopedEnvironmentVariable&) = delete;

private:
    std::string variable;
    std::string previous;
    bool hadPrevious = false;
};
} // namespace zq::test
