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

std::string displayVariable()
{
    const char* name = std::getenv ("DISPLAY");
    return name != nullptr ? name : "";
}
} // namespace

void TestDisplay::keepAwayFromTheDefaultDisplay()
{
    if (displayVariable().empty())
        setenv ("DISPLAY", noDisplay, 1);
}

bool TestDisplay::exists()
{
    const auto name = displayVariable();
    if (name.empty() || name == noDisplay)
        return false;
    const platform::DisplayConnection probe (name.c_str());
    return probe.display != nullptr;
}

std::string TestDisplay::whyMissing()
{
    const auto name = displayVariable();
    if (name.empty() || name == noDisplay)
        return "this test needs an X display and the test process was started without one (DISPLAY was not set); "
               "run the tests as the README says (scripts/test.sh), or ctest under xvfb-run -a -s \"-screen 0 1920x1080x24\"";
    return "this test needs an X display and DISPLAY=" + name + " names none that answers";
}
} // namespace zq::test
