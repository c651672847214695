#include "services/FramedPlacement.h"

#include "services/Clock.h"
#include "services/WindowOwnership.h"
#include "platform/NativeWindowGeometry.h"
#include "platform/WindowEventWake.h"
#include "platform/WindowManagerPresence.h"

namespace zq
{
void FramedPlacement::place (juce::Component& window, juce::Rectangle<int> bounds)
{
    wanted = bounds;
    inPlaceAtMs = 0;
    corrections = 0;
    ticksAway = 0;
    window.setBounds (targetFor (WindowOwnership::frameOf (window)));

    // No manager, no frame to wait for: the placement stands as it is.
    if (! platform::WindowManagerPresence::runs())
    {
        wanted.reset();
        stopTimer();
        return;
    }
    placed = &window;
    unframedTicks = 0;
    startTimer (tickMs);
}

void FramedPlacement::timerCallback()
{
    if (placed == nullptr || ! wanted.has_value())
    {
        stopTimer();
        return;
    }
    correct (*placed);
    if (! wanted.has_value())
        stopTimer();
}

namespace
{
// A window with a title bar is ready to be held once its frame is known. A
// window without one never gets a frame to tell: it is ready once the
// manager has taken it on, which is when the manager may move it.
bool isFramed (const juce::Component& window, juce::BorderSize<int> frame)
{
    if (! frame.isEmpty())
        return true;
    auto* peer = window.getPeer();
    return peer != nullptr && (peer->getStyleFlags() & juce::ComponentPeer::windowHasTitleBar) == 0
           && platform::NativeWindowGeometry::isManaged (WindowOwnership::nativeWindowOf (window));
}
} // namespace

void FramedPlacement::correct (juce::Component& window)
{
    const auto native = WindowOwnership::nativeWindowOf (window);
    // What the manager did may wait unseen in the framework's queue: it is
    // handled before the next tick.
    platform::WindowEventWake::wake (native);
    const auto frame = WindowOwnership::frameOf (window);
    if (! isFramed (window, frame))
    {
        if (++unframedTicks * tickMs >= framingDeadlineMs)
            wanted.reset();
        return;
    }
    if (graceIsOver())
    {
        wanted.reset();
        return;
    }

    // Where the window really is: the framework's bounds already hold what
    // it last asked for, whatever the manager made of it.
    const auto target = targetFor (frame);
    const auto whereItIs = platform::NativeWindowGeometry::of (native);
    if (whereItIs.value_or (window.getBounds()) == target)
    {
        ticksAway = 0;
        if (inPlaceAtMs == 0)
            inPlaceAtMs = Clock::milliseconds();
        return;
    }

    // The manager answers one request in steps, and a step seen on the way
    // is no reason to ask again: only a window that stays away is put back.
    if (++ticksAway < 2)
        return;
    if (corrections == maxCorrections)
    {
        wanted.reset();
        return;
    }
    ticksAway = 0;
    ++corrections;
    inPlaceAtMs = 0; // the grace starts again once this request has landed
    if (window.getBounds() != target)
        window.setBounds (target);
    else if (auto* peer = window.getPeer())
        peer->setBounds (target, false); // only the server has it elsewhere
}

bool FramedPlacement::graceIsOver() const
{
    return inPlaceAtMs != 0 && Clock::milliseconds() - inPlaceAtMs >= framingGraceMs;
}

juce::Rectangle<int> FramedPlacement::targetFor (juce::BorderSize<int> frame) const
{
    return WindowOwnership::keptOnScreen (*wanted, frame);
}

juce::Rectangle<int> FramedPlacement::boundsToKeep (const juce::Component& window) const
{
    return wanted.has_value() ? targetFor (WindowOwnership::frameOf (window)) : window.getBounds();
}

bool FramedPlacement::settle (juce::Component& window)
{
    if (! wanted.has_value())
        return false;

    // The window has stood where it belongs for a while: a change now is
    // the user's, and the window is theirs from now on.
    if (graceIsOver())
    {
        wanted.reset();
        return false;
    }
    return window.getBounds() != targetFor (WindowOwnership::frameOf (window));
}
} // namespace zq
