#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq::test
{
// Screenshots of window tests land in one folder per test:
//   <build>/test-output/<TestSuite>/<TestName>/<name>.png
// (a '/' of a parameterised name becomes '_'). A file of the same name is
// overwritten, so a test's pictures always show its last run.

// The current test's output folder, created if missing.
juce::File testOutputFolder();

// Renders one of our own components into <name>.png (works without showing
// it). Returns the file, or File() when it could not be written.
juce::File saveSnapshot (juce::Component& component, const juce::String& name);

// Grabs what the X server shows of a window (ours, a plug-in's embedded
// editor, any X window id; "root" for the whole screen through the overload
// below) into <name>.png with ImageMagick's import.
juce::File saveWindowImage (unsigned long xWindowId, const juce::String& name);
// Our own window is painted afresh first, and grabbed again while the grab
// shows nothing of what it draws (its first paint still on its way).
juce::File saveWindowImage (juce::Component& window, const juce::String& name);
juce::File saveScreenImage (const juce::String& name);

// What a picture shows. How many pixels of an area differ clearly from the
// area's most common colour: the ink of text or a control on its ground
// (0 where nothing is drawn).
int inkPixels (const juce::Image& image, juce::Rectangle<int> area);

// Expects every visible label and button with a text, inside root, to put
// ink where it stands in image, a picture of window: a missing font or a
// control that does not paint leaves its place blank. Parts scrolled or
// clipped out of sight are not asked. Returns how many it checked.
int expectTextsDrawn (const juce::Image& image, juce::Component& window, juce::Component& root);
} // namespace zq::test
