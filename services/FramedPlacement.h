#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <optional>

namespace zq
{
// Puts a top-level window exactly where it was asked to go. Before the
// window manager has framed a new window nobody knows the frame's size,
// and the manager puts the frame where the window was asked to be: the
// window itself lands the frame's width lower and further right, and
// bounds stored from there creep on at every start. A busy manager may
// also move or resize a window it has just framed (seen: to the screen's
// corner at its least size). So the wanted bounds are held while a short
// timer watches where the server really has the window: once framed, a
// window that stays away for two ticks is put back, whole on the display,
// until it has stood in place for a moment; after that a change is the
// user's. A window without a title bar gets no frame; it is held the same
// way once the manager has taken it on. Without a window manager the first
// placement stands. Message thread only.
class FramedPlacement : private juce::Timer
{
public:
    // Places window at bounds (brought wholly on screen) and holds them.
    void place (juce::Component& window, juce::Rectangle<int> bounds);

    // Called when the window has moved or resized. True while it is being
    // placed and is not where it belongs (so its bounds are not worth
    // storing); the window is put back there on the timer.
    bool settle (juce::Component& window);

    // Whether the window is still being placed (a change now may be the
    // window manager's, not the user's).
    bool isPlacing() const { return wanted.has_value(); }

    // The bounds worth keeping for the window: while it is being placed,
    // those it is held at, for where it stands meanwhile is the window
    // manager's doing (stored, it would open a frame's width lower and
    // further right next time); after that, where it is.
    juce::Rectangle<int> boundsToKeep (const juce::Component& window) const;

    // How long after the framed window has been seen where it belongs a
    // move or resize is still taken as the window manager's.
    static constexpr juce::uint32 framingGraceMs = 1000;

    // How long a window manager may take to frame a window before its
    // placement is left as it is.
    static constexpr int framingDeadlineMs = 20000;

private:
    void timerCallback() override;
    void correct (juce::Component& window);
    bool graceIsOver() const;
    juce::Rectangle<int> targetFor (juce::BorderSize<int> frame) const;

    juce::Component::SafePointer<juce::Component> placed;
    std::optional<juce::Rectangle<int>> wanted;
    juce::uint32 inPlaceAtMs = 0; // when the framed window was first seen where it belongs; 0 before
    int unframedTicks = 0;
    int ticksAway = 0;
    int corrections = 0;

    static constexpr int maxCorrections = 5;
    static constexpr int tickMs = 50;
};
} // namespace zq
