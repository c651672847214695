#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// What the start-up panels share (the welcome panel and the picker for a
// session's missing audio interface): their colours, the kind of window
// they are, and the way their layouts slice rows off the top.
struct StartupPanelStyle
{
    static inline const juce::Colour panelFill { 0xff1e1e2e };
    static inline const juce::Colour accent { 0xff3a8ca8 };

    // Not a temporary window: on X11 those are unmanaged, and the framework
    // dismisses a temporary modal as soon as a titled window is moved, which
    // the window manager does right after it maps the main window.
    static constexpr int windowFlags = juce::ComponentPeer::windowHasDropShadow;

    // A row of the given height from the top of area, or what is left.
    static juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int height)
    {
        return area.removeFromTop (juce::jmin (height, area.getHeight()));
    }
};
} // namespace zq
