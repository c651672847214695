#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// What a report says about the build it came from.
class BuildInfo
{
public:
    static constexpr const char* productName = "Zantoq Engineer Corvane";
    static constexpr const char* productVersion = "1.0.0";

    // The day the program was built, as "Mmm dd yyyy" with the day
    // right-aligned in two places ("Jun  4 2026"). The build system writes
    // it at every build.
    static juce::String buildDate();

    // The running application's version string; "?" when there is no
    // application object (tests, tools).
    static juce::String applicationVersion();
};
} // namespace zq
