#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq::test
{
// Real X input through xdotool on the process's private X server, for the
// few cases that must go through the whole road: a drag can only start from
// real mouse events, and the modifier keys at drop time are asked of the X
// server. Points are X screen pixels (see screenPoint). Every call waits for
// xdotool and then runs the message loop briefly so the events arrive;
// each returns false when xdotool failed. An xdotool still running after
// 20 s is killed and fails the test.
namespace XInput
{
bool moveTo (juce::Point<int> screen);
bool click (juce::Point<int> screen, int button = 1);
// Clicks a component's centre, aimed from its own window as the X server
// places it now: a window the manager or a growing neighbour is moving
// still takes the click on this component, where a screen point the
// framework knew a moment ago may lie beside it.
bool clickOn (const juce::Component& component, int button = 1);
bool mouseDown (juce::Point<int> screen, int button = 1);
bool mouseUp (int button = 1);

// Presses at from, moves to to in small steps and releases: a real drag.
bool drag (juce::Point<int> from, juce::Point<int> to, int steps = 12);

// Keys by xdotool's names: "Return", "Escape", "alt", "ctrl+z". The X server
// sends them to the focused window only, and the framework learns the
// modifier keys (ModifierKeys::getCurrentModifiersRealtime too) from those
// events: focus a window first (showAndFocus).
bool key (const juce::String& keys);
bool keyDown (const juce::String& keys);
bool keyUp (const juce::String& keys);
// Types text into the focused window, character by character.
bool type (const juce::String& text);

// Runs xdotool with these arguments (for anything the above lack).
bool run (const juce::StringArray& arguments);
} // namespace XInput

// In-process input, without the X server.

// Offers a drag description to a drop target as the framework would at the
// end of a drag over position (in the target's coordinates): asks whether
// it is interested and, if so, drops it. Returns whether it was dropped.
bool dropOnto (juce::DragAndDropTarget& target, const juce::var& description,
               juce::Component* sourceComponent, juce::Point<int> position);

// Sends a key press to a window as its X peer would: to the focused
// component and its parents and their key listeners. Returns whether
// something used it.
bool pressKey (juce::Component& window, const juce::KeyPress& key);
} // namespace zq::test
