/*
 * Gives the user's desktop and the program's application-data folder as paths; neither folder is
 * created.
 */
#include "platform/KnownFolders.h"

namespace zq
{
juce::File KnownFolders::desktop()
{
    return juce::File::getSpecialLocation (juce::File::userDesktopDirectory);
}

juce::File KnownFolders::applicationData()
{
    return juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory)
        .getChildFile ("Zantoq")
        .getChildFile ("ZQCorvane");
}
} // namespace zq
