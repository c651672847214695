#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <limits>

namespace zq
{
// Dialogs, alerts and panels belong to the window they were opened from.
// Tied to it, the window manager keeps them above it and brings them back
// with it, so a modal one can never hide behind the window it blocks; and
// they open centred over it, whole on its display, where the user looks.
// Message thread only.
class WindowOwnership
{
public:
    // The window the user works in: the active top-level window, else the
    // first of the program's top-level windows on screen; never an alert or
    // a notice. Null when none is showing.
    static juce::Component* currentOwner();

    // Ties window (a top-level component, best on the desktop and not yet
    // visible, so the window manager knows before it maps it) to the
    // top-level window of owner: centred over it inside its display's user
    // area, again once the manager has framed it, and transient for it. A
    // null owner centres it on the main display. Returns whether the window
    // manager was told who the owner is.
    static bool tieTo (juce::Component& window, juce::Component* owner);

    // What a tied window keeps clear of: the screen from fromScreenY down
    // (the notices at the foot of the main window, which must stay
    // readable), and the screen above aboveScreenY (the controls at the top
    // of its owner). The window is centred over the part of its owner
    // between them, and shortened to fit there, though never below
    // leastHeight.
    struct KeptClear
    {
        int fromScreenY = std::numeric_limits<int>::max();
        int leastHeight = 0;
        int aboveScreenY = std::numeric_limits<int>::min();
    };
    static constexpr int keptClearGap = 4;
    // tieTo, keeping clear of kept. Tying a window again places it anew.
    static bool tieTo (juce::Component& window, juce::Component* owner, KeptClear kept);

    // bounds with the same size (shrunk to area when larger) centred over
    // ownerBounds and moved into area.
    static juce::Rectangle<int> centredOver (juce::Rectangle<int> bounds, juce::Rectangle<int> ownerBounds,
                                             juce::Rectangle<int> area);

    // The user area (the display without panels and task bars) of the
    // display that holds the centre of bounds, or the nearest one.
    static juce::Rectangle<int> userAreaFor (juce::Rectangle<int> bounds);

    // bounds moved (and shrunk where larger) so that the window with the
    // window manager's frame around it lies inside the user area of its
    // display. frame is the frame's size, empty for an undecorated window.
    static juce::Rectangle<int> keptOnScreen (juce::Rectangle<int> bounds, juce::BorderSize<int> frame);

    // The frame a window manager puts around a window with a native title
    // bar, once it is known (the window has been framed); empty otherwise.
    static juce::BorderSize<int> frameOf (const juce::Component& window);

    // The display server's id of the window, or 0 while it is not on the desktop.
    static unsigned long nativeWindowOf (const juce::Component& window);

    // The program's main window marks itself with this component id, so that
    // the windows it opens find it without knowing its class.
    static constexpr const char* mainWindowId = "mainWindow";
    // The main window, or null while there is none.
    static juce::Component* mainWindow();

    // The frame the window manager puts around the program's windows, from
    // the first top-level window it has framed; empty when none has been.
    static juce::BorderSize<int> knownFrame();
};
} // namespace zq
