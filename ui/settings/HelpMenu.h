#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
class TopLevelWindowRegistry;

// The small menu behind the settings window's "Help" button: the help
// window, the About box and the logs folder. The main component shows it and
// hands the chosen id back here. Message thread only.
class HelpMenu
{
public:
    enum ItemId
    {
        helpItem = 1,
        aboutItem = 2,
        openLogFolderItem = 3
    };

    static constexpr const char* webAddress = "https://www.zantoq.com";

    static juce::PopupMenu build();

    // Acts on a chosen id; 0 (dismissed) and unknown ids do nothing. The
    // help window and the About box are kept by windows, so a quit while
    // one is open deletes it.
    static void perform (int itemId, TopLevelWindowRegistry& windows);

    static void showAboutBox (TopLevelWindowRegistry& windows);
    static juce::String aboutMessage();
    // Shows the logs folder in the file manager; a missing or failing
    // opener is logged and otherwise ignored.
    static void openLogFolder();
};
} // namespace zq
