#pragma once

#include <map>
#include <string>
#include <vector>

namespace zq::test
{
// A child process with its standard output captured, for tests that must see
// a process end (or not end) on its own.
struct ChildResult
{
    bool exited = false;       // ended by exit()
    int exitCode = -1;
    bool signalled = false;    // ended by a signal
    int signal = 0;
    bool timedOut = false;     // still running at the deadline, then killed
    std::string output;
};

ChildResult runChild (const std::vector<std::string>& args,
                      const std::map<std::string, std::string>& extraEnvironment,
                      double timeoutSeconds);
} // namespace zq::test
