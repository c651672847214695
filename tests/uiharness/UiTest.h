#pragma once

#include "platform/XEventQueueDrain.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <functional>

namespace zq::test
{
// Base of window tests: the framework's GUI side runs for the test's
// lifetime, on this thread, against the process's private X server.
class UiTest : public ::testing::Test
{
protected:
    juce::ScopedJuceInitialiser_GUI gui;
    // The program runs one beside its windows. Without it, an event that one
    // of the framework's own round trips read off the socket waits unseen
    // until other X traffic comes: a click, or the window manager's news of
    // a move, which the framework then undoes when it paints again after a
    // few idle seconds and sends the window's old bounds back to the server.
    platform::XEventQueueDrain xEvents;
};

// Runs the message loop for this long, so that X events and posted
// messages reach the components.
void pumpMessages (int milliseconds);

// Runs the message loop until condition holds or timeoutMs passes; returns
// whether it holds. The time-out is a generous limit, not a measurement.
bool waitUntil (const std::function<bool()>& condition, int timeoutMs = 10000);

// Puts a top-level component on the desktop if it is not there, shows it,
// waits until the X server has mapped it and gives it the keyboard focus.
// Nothing has focus on a server without a window manager, and a program
// without focus closes its popup menus at once. Returns false on time-out.
bool showAndFocus (juce::Component& window, int timeoutMs = 10000);

// Runs the message loop until the window's place on the screen has stayed
// the same for stillMs; false on time-out. A window manager frames a new
// window and then moves it into its frame: a click aimed before that move
// lands beside what it aims at.
bool waitUntilStill (const juce::Component& window, int stillMs = 1000, int timeoutMs = 20000);

// The X window id of a component's top-level window (0 when it has none).
unsigned long xWindowId (const juce::Component& component);

// A point inside a component, in X screen pixels, for xdotool.
juce::Point<int> screenPoint (const juce::Component& component, juce::Point<int> local);
juce::Point<int> screenCentre (const juce::Component& component);

// The top-level components on the desktop that are showing, newest last
// (popup menus and alert windows are among them).
juce::Array<juce::Component*> showingDesktopComponents();
} // namespace zq::test
