#include "harness/TestDisplay.h"

#include <cstdlib>

// Last: Xlib defines macros (None, Success, Status) that clash with other headers.
#include "platform/DisplayConnection.h"

namespace zq::test
{
namespace
{
// Without a colon it is no display name at all: Xlib refuses it without
// trying to connect anywhere.
constexpr const char* noDisplay = "no-display-for-this-test-process";

} // namespace

std::string TestDisplay::name()
{
    const char* variable = std::getenv ("DISPLAY");
    return variable != nullptr ? variable : "";
}

void TestDisplay::keepAwayFromTheDefaultDisplay()
{
    if (name().empty())
        setenv ("DISPLAY", noDisplay, 1);
}

bool TestDisplay::exists()
{
    const auto display = name();
    if (display.empty() || display == noDisplay)
        return false;
    const platform::DisplayConnection probe (display.c_str());
    return probe.display != nullptr;
}

std::string TestDisplay::whyMissing()
{
    const auto display = name();
    if (display.empty() || display == noDisplay)
        return "this test needs an X display and the test process was started without one (DISPLAY was not set); "
               "run the tests as the README says (scripts/test.sh), or ctest through scripts/test-display.sh";
    return "this test needs an X display and DISPLAY=" + display + " names none that answers";
}
} // namespace zq::test
