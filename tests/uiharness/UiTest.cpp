/*
 * Implements the window-test helpers on top of the framework's message loop. Every wait goes
 * through waitUntil, which polls its condition and runs the loop in 10 ms slices between polls, so
 * X events and posted messages keep arriving. showAndFocus and waitUntilStill are built on
 * waitUntil. The point helpers turn component points into physical X screen pixels.
 */
#include "uiharness/UiTest.h"

#include "harness/SteadyReading.h"

namespace zq::test
{
void pumpMessages (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

bool waitUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    // The condition is checked before the first pump, so one that already holds returns at once
    // without running the loop.
    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > deadline)
            return false;
        pumpMessages (10);
    }
    return true;
}

bool showAndFocus (juce::Component& window, int timeoutMs)
{
    if (! window.isOnDesktop())
        window.addToDesktop (juce::ComponentPeer::windowHasTitleBar | juce::ComponentPeer::windowAppearsOnTaskbar);
    window.setVisible (true);

    // Focus can only be given to a window the server shows, and the server
    // shows it a little after the request: ask again until it holds.
    return waitUntil ([&window] {
        auto* peer = window.getPeer();
        if (peer == nullptr || ! window.isShowing())
            return false;
        if (peer->isFocused())
            return true;
        // Focus is asked for again on every poll until the peer reports it.
        window.toFront (true);
        return false;
    }, timeoutMs);
}

bool waitUntilStill (const juce::Component& window, int stillMs, int timeoutMs)
{
    SteadyReading<juce::Rectangle<int>> place (stillMs);
    return waitUntil ([&] { return place.take (window.getScreenBounds()); }, timeoutMs);
}

unsigned long xWindowId (const juce::Component& component)
{
    auto* peer = component.getPeer();
    // The peer's native handle is cast through a pointer-sized integer to give the id. Without a
    // peer the result is 0.
    return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0ul;
}

juce::Point<int> screenPoint (const juce::Component& component, juce::Point<int> local)
{
    const auto global = component.localPointToGlobal (local);
    // localPointToGlobal gives logical desktop coordinates, and logicalToPhysical scales them into
    // the pixels that xdotool uses.
    return juce::Desktop::getInstance().getDisplays().logicalToPhysical (global);
}

juce::Point<int> screenCentre (const juce::Component& component)
{
    return screenPoint (component, component.getLocalBounds().getCentre());
}

juce::Array<juce::Component*> showingDesktopComponents()
{
    juce::Array<juce::Component*> showing;
    auto& desktop = juce::Desktop::getInstance();
    for (int i = 0; i < desktop.getNumComponents(); ++i)
        if (auto* c = desktop.getComponent (i); c != nullptr && c->isShowing())
            showing.add (c);
    return showing;
}
} // namespace zq::test
