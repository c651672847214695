/*
 * Resolves the user's desktop folder and this program's data folder, two nested subfolders under
 * the platform's application-data location.
 */
#include "platform/SpecialFolders.h"

namespace zq
{
juce::File SpecialFolders::desktop()
{
    return juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
}

juce::File SpecialFolders::applicationData()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Zantoq")
        .getChildFile ("ZQCorvane");
}
} // namespace zq
