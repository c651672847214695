/*
 * Computes the width each kind of control needs to show its text on one line, using the fonts the
 * current look and feel would draw it with. Each result is never below the caller's minimum. The
 * toggle case copies ZQLookAndFeel::drawToggleButton's arithmetic because the toggle font does not
 * come from the look and feel.
 */
#include "ui/widgets/TextFit.h"

namespace zq
{
namespace
{
// Slack added to every measured width; buttons add four of these (16 px) to clear their rounded
// edges.
constexpr int textMargin = 4;
}

int TextFit::labelWidth (juce::Label& label, int minimum)
{
    const auto font = label.getLookAndFeel().getLabelFont (label);
    return juce::jmax (minimum, font.getStringWidth (label.getText()) + label.getBorderSize().getLeftAndRight()
                                    + textMargin);
}

int TextFit::buttonWidth (juce::TextButton& button, int height, int minimum)
{
    const auto font = button.getLookAndFeel().getTextButtonFont (button, height);
    int widest = 0;
    // Splitting on newlines makes the widest line count, not the whole string, for two-line
    // buttons.
    for (const auto& line : juce::StringArray::fromLines (button.getButtonText()))
        widest = juce::jmax (widest, font.getStringWidth (line));
    return juce::jmax (minimum, widest + 4 * textMargin);
}

int TextFit::toggleWidth (juce::ToggleButton& toggle, int height, int minimum)
{
    // Must match drawToggleButton: height 24 gives font 14 and tick roundToInt(15.4) + 8 = 23.
    const float fontSize = juce::jlimit (14.0f, 17.0f, (float) height * 0.5f);
    const int tick = juce::roundToInt (fontSize * 1.1f) + 8;
    return juce::jmax (minimum, tick + juce::Font (fontSize).getStringWidth (toggle.getButtonText()) + textMargin);
}

int TextFit::comboWidth (juce::ComboBox& combo, int minimum)
{
    const auto font = combo.getLookAndFeel().getComboBoxFont (combo);
    int widest = 0;
    for (int i = 0; i < combo.getNumItems(); ++i)
        widest = juce::jmax (widest, font.getStringWidth (combo.getItemText (i)));
    // The framework keeps 30 px for the arrow and gives the text a label
    // with 5 px borders on either side.
    return juce::jmax (minimum, widest + 30 + 10 + 2 * textMargin);
}
} // namespace zq
