#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The program's look: the framework's fourth look and feel with its default
// colours, larger type for use on stage at arm's length, and toggle buttons
// drawn to match. The application makes one instance the default before any
// window exists; nothing else installs a look and feel.
class ZQLookAndFeel : public juce::LookAndFeel_V4
{
public:
    static constexpr const char* preferredTypeface = "Arial";
    // Same metrics as Arial, so layouts measured for Arial still fit.
    static constexpr const char* substituteTypeface = "Liberation Sans";

    ZQLookAndFeel();

    // The sans-serif typeface every unnamed font uses: Arial, or its
    // substitute when Arial is not installed (without either the framework
    // would find no face and draw no text at all).
    static juce::String resolveSansSerifTypeface (const juce::StringArray& installedTypefaces);

    // Writes the typeface choice to the log, once per process, when a
    // substitute is in use. Called once the log is open.
    static void logTypefaceChoice();

    juce::Font getTextButtonFont (juce::TextButton& button, int buttonHeight) override;
    void drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                           bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown) override;
    juce::Font getPopupMenuFont() override;
    juce::Font getAlertWindowTitleFont() override;
    juce::Font getAlertWindowMessageFont() override;
    juce::Font getAlertWindowFont() override;
    juce::Font getLabelFont (juce::Label& label) override;
    juce::Font getComboBoxFont (juce::ComboBox& box) override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ZQLookAndFeel)
};
} // namespace zq
