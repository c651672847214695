#pragma once

#include "ui/session/ClearOfNotices.h"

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
    // the window manager does right after it maps the main window. Framed by
    // the window manager like every dialog, with the panel's name as title.
    static constexpr int windowFlags = juce::ComponentPeer::windowHasDropShadow
                                       | juce::ComponentPeer::windowHasTitleBar;

    // A row of the given height from the top of area, or what is left.
    static juce::Rectangle<int> takeTop (juce::Rectangle<int>& area, int height)
    {
        return area.removeFromTop (juce::jmin (height, area.getHeight()));
    }

    // The panel's bounds without its margins, never below zero.
    static juce::Rectangle<int> contentArea (juce::Rectangle<int> area, int sideMargin, int topMargin)
    {
        area.removeFromLeft (juce::jmin (sideMargin, area.getWidth()));
        area.removeFromRight (juce::jmin (sideMargin, area.getWidth()));
        takeTop (area, topMargin);
        area.removeFromBottom (juce::jmin (topMargin, area.getHeight()));
        return area;
    }

    // The rounded panel with its accent outline.
    static void paintPanel (juce::Graphics& g, const juce::Component& panel)
    {
        const auto shape = panel.getLocalBounds().toFloat().reduced (0.5f);
        g.setColour (panelFill);
        g.fillRoundedRectangle (shape, 8.0f);
        g.setColour (accent);
        g.drawRoundedRectangle (shape, 8.0f, 1.5f);
    }

    // Puts a new panel on the desktop, tied to and centred over the window
    // the user works in (the main window), between its toolbar and its
    // notices (shortened to fit there, never below leastHeight, the notices
    // giving it room for wantedHeight where they can), and makes it modal;
    // it deletes itself when its modal state ends.
    static void showModal (juce::Component& panel, int leastHeight, int wantedHeight)
    {
        panel.addToDesktop (windowFlags);
        ClearOfNotices::tie (panel, leastHeight, wantedHeight);
        panel.setVisible (true);
        panel.toFront (true);
        panel.enterModalState (true, nullptr, true);
    }
};
} // namespace zq
