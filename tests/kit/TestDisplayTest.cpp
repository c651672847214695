// A test binary started without a display (ctest run by hand, not under
// the suite's display script) never reaches for ":0", which may be another
// process's private server: a test that needs a display fails at once saying
// so, and what the test starts finds no display either. The display the
// script gives stays up while its clients come and go.

#include "harness/ChildProcess.h"
#include "harness/TestDisplay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

namespace zq::test
{
namespace
{
using ::testing::HasSubstr;

// Run twice: as the test, and as a copy of it started with DISPLAY empty.
TEST (TestDisplay, ATestThatNeedsADisplayAndHasNoneFailsAtOnceSayingSo)
{
    if (std::getenv ("ZQ_DISPLAYLESS_COPY") != nullptr)
    {
        // Where Xlib and the framework would look: the display a started
        // program is given.
        const auto seen = runChild ({ "sh", "-c", "printf 'display seen: [%s]\\n' \"$DISPLAY\"" }, {}, 20.0);
        std::printf ("%s", seen.output.c_str());
        std::fflush (stdout);
        ZQ_REQUIRE_DISPLAY();
        std::printf ("went on without a display\n");
        return;
    }

    const auto copy = runThisTestAgain ({ { "ZQ_DISPLAYLESS_COPY", "1" }, { "DISPLAY", "" } }, 60.0);
    EXPECT_FALSE (copy.succeeded()) << "the test went on as if it had a display: " << copy.output;
    EXPECT_THAT (copy.output, HasSubstr ("this test needs an X display and the test process was started without one"));
    EXPECT_THAT (copy.output, ::testing::Not (HasSubstr ("went on without a display")));
    EXPECT_THAT (copy.output, ::testing::Not (HasSubstr ("display seen: []")))
        << "a program started without DISPLAY opens \":0\"";
    EXPECT_THAT (copy.output, ::testing::Not (::testing::ContainsRegex ("display seen: \\[[^]]*:")))
        << "a program the test starts must find no display";
}

// The display the suite's script gives the tests must answer a test that
// connects just after the last one left, as happens all through a run.
// Run twice: as the test, and as a copy of it under that script.
TEST (TestDisplay, TheSuitesDisplayAnswersClientsThatComeAndGoOneAfterAnother)
{
    if (std::getenv ("ZQ_DISPLAY_CLIENT_COPY") != nullptr)
    {
        int refused = 0;
        for (int i = 0; i < 300; ++i)
            if (! TestDisplay::exists())
                ++refused;
        EXPECT_EQ (refused, 0) << "of 300 connections, each opened after the one before had closed";
        return;
    }

    const auto copy = runThisTestAgain ({ { "ZQ_DISPLAY_CLIENT_COPY", "1" } }, 120.0, { ZQ_TEST_DISPLAY_SCRIPT });
    EXPECT_TRUE (copy.succeeded()) << copy.describe() << "\n" << copy.output;
}
} // namespace
} // namespace zq::test
