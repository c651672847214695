/*
 * Attaches gdb in batch mode to this very process and returns every thread's backtrace under a
 * heading.
 */
#include "harness/ThreadBacktraces.h"

#include "harness/ChildProcess.h"

#include <unistd.h>

namespace zq::test
{
std::string backtracesOfThisProcess (double timeoutSeconds)
{
    const auto gdb = runChild ({ "gdb", "-nx", "-batch", "-p", std::to_string (::getpid()),
                                 "-ex", "thread apply all bt" },
                               {}, timeoutSeconds);
    // Output from a failed or timed-out gdb is still returned when it said anything.
    if (! gdb.succeeded() && gdb.output.empty())
        return "(no thread backtraces: " + gdb.describe() + ")\n";
    return "Thread backtraces:\n" + gdb.output;
}
} // namespace zq::test
