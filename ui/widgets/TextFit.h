#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// Widths at which a control shows its whole text in one line with the
// look and feel's fonts, at its present height: at least minimum, so a
// layout keeps its proportions where the text is short and grows where a
// language's text is longer.
namespace TextFit
{
int labelWidth (juce::Label& label, int minimum);
int buttonWidth (juce::TextButton& button, int height, int minimum);
// A toggle as the look and feel draws it: its tick box, then the text.
int toggleWidth (juce::ToggleButton& toggle, int height, int minimum);
// Room for the widest item beside the arrow.
int comboWidth (juce::ComboBox& combo, int minimum);
} // namespace TextFit
} // namespace zq
