// A test binary started without a display (ctest run by hand, not under
// xvfb-run) never reaches for ":0", which may be another process's private
// server: a test that needs a display fails at once saying so, and what the
// test starts finds no display either.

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
} // namespace
} // namespace zq::test
