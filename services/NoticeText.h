#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// How a notice draws its icon and lays out its words, the same wherever the
// notice stands (on the main window's notice board, or in a window of its
// own before there is a main window).
struct NoticeText
{
    // The icon an alert of this kind shows, drawn in area: a triangle with
    // an exclamation mark for a warning, a circle with "i" (or "?")
    // otherwise; nothing for NoIcon.
    static void drawIcon (juce::Graphics& g, juce::MessageBoxIconType icon, juce::Rectangle<float> area);

    // The words laid out on lines textWidth wide; a word too wide for a line
    // (a file's path) is broken, never cut off.
    static juce::TextLayout layoutWords (const juce::String& words, const juce::Font& font, juce::Colour colour,
                                         float textWidth);
};
} // namespace zq
