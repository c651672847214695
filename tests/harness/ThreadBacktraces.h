#pragma once

#include <string>

namespace zq::test
{
// Every thread's stack in this process, as gdb reads it from outside: for a
// failure that found a call which never returned (inside libjack, a plug-in,
// the framework) to name where each thread stands. gdb is given at most
// timeoutSeconds; what it could not say is said instead.
std::string backtracesOfThisProcess (double timeoutSeconds = 20.0);
} // namespace zq::test
