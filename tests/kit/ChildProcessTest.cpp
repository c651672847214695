// The harness's one way to run another program: a deadline past which the
// program is killed, and output read without waiting on anyone.

#include "harness/ChildProcess.h"
#include "harness/ForkedChild.h"

#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <cstdlib>

#include <ctime>
#include <unistd.h>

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

// What a program past its deadline started goes with it: a launcher's
// server (the display a copy of a test runs on) would outlive the test.
TEST (ChildProcess, WhatAProgramPastItsDeadlineStartedIsKilledWithIt)
{
    const auto result = runChild ({ "sh", "-c", "sleep 1000 & echo $!; wait" }, {}, 1.0);
    ASSERT_TRUE (result.timedOut) << result.describe();
    const pid_t started = (pid_t) std::atoi (result.output.c_str());
    ASSERT_GT (started, 0) << "the program wrote no pid: " << result.output;

    EXPECT_TRUE (processEnds (started, "sleep", 10.0))
        << "`sleep 1000` (pid " << started << "), started by the killed program, runs on";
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

// A forked copy of the test process that hangs (a blocking read, a wait for
// a child of its own, a loop that only writes) is killed at its deadline,
// and what it said before it hung comes back with how it ended.
TEST (ChildProcess, AForkedCopyThatHangsIsKilledAtItsDeadlineWithWhatItSaid)
{
    const auto report = runForked ([]() -> std::string {
        (void) ! write (STDERR_FILENO, "about to hang\n", 14);
        for (;;)
            pause();
    }, 1.0);
    EXPECT_FALSE (report.finished);
    EXPECT_EQ (report.how, "still running at its deadline of 1 s, and killed");
    EXPECT_EQ (report.text, "about to hang\n");

    // One that writes without end is as hung: its deadline holds too. It
    // writes more often than the reader looks for the end, and stops only
    // long after its deadline, saying so, to hang silently.
    const auto chatty = runForked ([]() -> std::string {
        for (int line = 0; line < 3000; ++line)
        {
            (void) ! write (STDERR_FILENO, "still busy\n", 11);
            const timespec pause10ms { 0, 10 * 1000 * 1000 };
            nanosleep (&pause10ms, nullptr);
        }
        (void) ! write (STDERR_FILENO, "stopped writing\n", 16);
        for (;;)
            pause();
    }, 1.0);
    EXPECT_FALSE (chatty.finished);
    EXPECT_EQ (chatty.how, "still running at its deadline of 1 s, and killed");
    EXPECT_EQ (chatty.text.rfind ("still busy\n", 0), 0u) << chatty.text.substr (0, 100);
    EXPECT_EQ (chatty.text.find ("stopped writing"), std::string::npos) << "killed only once it fell silent, 30 s on";

    const auto finished = runForked ([] { return std::string ("done"); }, 20.0);
    EXPECT_TRUE (finished.finished) << finished.how;
    EXPECT_EQ (finished.text, "done");
}
} // namespace
} // namespace zq::test
