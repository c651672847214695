/*
 * Records whether the variable was set, and its text, before setting or removing it. The
 * destructor then restores that text or removes the variable again.
 */
#include "harness/ScopedEnvironmentVariable.h"

#include <cstdlib>

namespace zq::test
{
ScopedEnvironmentVariable::ScopedEnvironmentVariable (const char* name, const std::optional<std::string>& value)
    : variable (name)
{
    if (const char* current = std::getenv (name))
    {
        hadPrevious = true;
        previous = current;
    }
    if (value)
        setenv (name, value->c_str(), 1);
    else
        unsetenv (name);
}

ScopedEnvironmentVariable::~ScopedEnvironmentVariable()
{
    if (hadPrevious)
        setenv (variable.c_str(), previous.c_str(), 1);
    else
        unsetenv (variable.c_str());
}
} // namespace zq::test
