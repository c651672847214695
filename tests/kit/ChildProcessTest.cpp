// The harness's one way to run another program: a deadline past which the
// program is killed, and output read without waiting on anyone.

#include "harness/ChildProcess.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

namespace zq::test
{
namespace
{
// A program that never ends is killed at its deadline; where a test needs
// it to finish, that is a failure naming the program, its arguments and
// the deadline.
TEST (ChildProcess, AProgramPastItsDeadlineIsKilledAndNamed)
{
    const auto result = runChild ({ "sleep", "1000" }, {}, 1.0);
    EXPECT_TRUE (result.timedOut);
    EXPECT_FALSE (result.succeeded());
    EXPECT_EQ (result.describe(), "`sleep 1000` was still running at its deadline of 1 s and was killed");

    EXPECT_NONFATAL_FAILURE (runTool ({ "sleep", "1000" }, {}, 1.0),
                             "`sleep 1000` was still running at its deadline of 1 s and was killed");
}

// A program that leaves a child of its own behind with its output still
// open has ended: what it wrote is there, and nobody waits for the child.
TEST (ChildProcess, OutputLeftOpenByTheProgramsOwnChildHoldsNobody)
{
    const auto result = runChild ({ "sh", "-c", "(sleep 30 2>/dev/null) & echo early" }, {}, 20.0);
    EXPECT_TRUE (result.succeeded()) << result.describe();
    EXPECT_FALSE (result.timedOut);
    EXPECT_EQ (result.output, "early\n");
}
} // namespace
} // namespace zq::test
