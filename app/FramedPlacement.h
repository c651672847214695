#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace zq
{
// Puts a top-level window with a native title bar exactly where it was
// asked to go. Before the window manager has framed a new window nobody
// knows the frame's size, and the manager puts the frame where the window
// was asked to be: the window itself lands the frame's width lower and
// further right, and bounds stored from there creep on at every start.
// This holds the wanted bounds until the frame is known, then applies them
// once more, whole on the display. Without a window manager nothing is ever
// framed and the first placement stands. Message thread only.
class FramedPlacement
{
public:
    // Places window at bounds (brought wholly on screen) and remembers them.
    void place (juce::Component& window, juce::Rectangle<int> bounds);

    // Called when the window has moved or resized: once it has been framed,
    // puts it where it was meant to be. True while the window is not yet
    // where it was placed (so its bounds are not worth storing).
    bool settle (juce::Component& window);

private:
    std::optional<juce::Rectangle<int>> wanted;
};
} // namespace zq
