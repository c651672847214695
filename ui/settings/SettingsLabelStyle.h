#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The text styles of every settings page: each static text on a page is a
// label in one of these, so the pages read as one window.
enum class SettingsLabelStyle
{
    Heading,     // 19 bold, white
    SubHeading,  // 17 bold, white
    Emphasis,    // 16 bold, white
    ListHeading, // 15 bold, white, centred-left
    Body,        // 15 plain, light grey
    Detail,      // 14 plain, light grey
    Hint,        // 14 italic, grey, top-left
    PlainHint    // 14 plain, grey, top-left
};

// Gives the label the style's font, text colour and (where the style has
// one) justification; a page that needs the text squeezed rather than cut
// passes a minimum horizontal scale (0 keeps the label's own).
void applySettingsLabelStyle (juce::Label& label, SettingsLabelStyle style, float minimumHorizontalScale = 0.0f);
} // namespace zq
