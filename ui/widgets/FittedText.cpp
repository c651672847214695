/*
 * Returns the line whole if it fits. Otherwise it drops the name's last character one at a time,
 * measuring the whole line with the ellipsis on each pass.
 */
#include "ui/widgets/FittedText.h"

namespace zq
{
juce::String FittedText::nameBetween (const juce::Font& font, float room, const juce::String& before,
                                      const juce::String& name, const juce::String& after)
{
    const auto fits = [&] (const juce::String& text) { return font.getStringWidthFloat (before + text + after) <= room; };
    if (fits (name))
        return before + name + after;

    const juce::String ellipsis = juce::String::charToString ((juce::juce_wchar) 0x2026);
    auto cut = name;
    // If even an empty name overflows, the result stays wider than room.
    while (cut.isNotEmpty() && ! fits (cut + ellipsis))
        cut = cut.dropLastCharacters (1);
    // trimEnd keeps a trailing space from sitting before the ellipsis.
    return before + cut.trimEnd() + ellipsis + after;
}
} // namespace zq
