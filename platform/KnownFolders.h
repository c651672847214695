#pragma once

#include <juce_core/juce_core.h>

namespace zq
{
// The user's folders the program writes into, in one place.
class KnownFolders
{
public:
    // The user's desktop (the XDG desktop folder, ~/Desktop by default).
    // It is not created.
    static juce::File desktop();

    // The program's own folder under the user's application-data location
    // (the XDG configuration folder, ~/.config by default):
    // "Zantoq/ZQCorvane". The user settings file and the "plugin-defaults"
    // folder both live here. It is not created.
    static juce::File applicationData();
};
} // namespace zq
