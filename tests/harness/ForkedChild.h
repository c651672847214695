#pragma once

#include <functional>
#include <string>

namespace zq::test
{
// What a forked child reported, or how it ended instead.
struct ForkedChildReport
{
    bool finished = false; // ended on its own after body returned
    std::string how;       // otherwise: the signal that ended it, or the deadline
    std::string text;      // what body returned, after what the child wrote to its standard error
    double cpuSeconds = 0; // the processor time it used, user and system
};

// Runs body in a forked copy of this process, which starts no new program
// and so shares everything this process holds at the fork (loaded plug-ins,
// open files), and ends by _exit once body returns. What body returns and
// what the child writes to its standard error come back through a pipe,
// read as it comes; a child still running at the deadline is killed and
// reaped, so no wait here outlasts it.
ForkedChildReport runForked (const std::function<std::string()>& body, double deadlineSeconds);
} // namespace zq::test
