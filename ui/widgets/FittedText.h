#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zq
{
// One line of text fitted to a width: the name in it loses its end, marked
// with an ellipsis, before the fixed texts around it lose anything (a
// session's changed mark, a slot's missing marker).
class FittedText
{
public:
    // before + name + after, with the name cut until the whole line is at
    // most room wide in font.
    static juce::String nameBetween (const juce::Font& font, float room, const juce::String& before,
                                     const juce::String& name, const juce::String& after);
};
} // namespace zq
