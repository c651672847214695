/*
 * Installs the program-wide sans-serif typeface and sizes fonts from component heights, clamped to
 * fixed ranges. The typeface is resolved once per process from the installed list and cached. The
 * constructor applies that choice, and logTypefaceChoice reports a substitution later once logging
 * exists.
 */
#include "ui/widgets/ZQLookAndFeel.h"

#include <atomic>

namespace zq
{
namespace
{
float clampHeight (float height, float lowest, float highest)
{
    return juce::jlimit (lowest, highest, height);
}

// A function-local static scans the installed typefaces only on first use, and C++ makes that
// initialisation thread-safe.
const juce::String& installedSansSerifTypeface()
{
    static const juce::String name = ZQLookAndFeel::resolveSansSerifTypeface (juce::Font::findAllTypefaceNames());
    return name;
}
} // namespace

ZQLookAndFeel::ZQLookAndFeel()
{
    setDefaultSansSerifTypefaceName (installedSansSerifTypeface());
}

juce::String ZQLookAndFeel::resolveSansSerifTypeface (const juce::StringArray& installedTypefaces)
{
    // The match ignores case. Arial is kept whenever the substitute is also missing, so the
    // substitute is chosen only when it alone is present.
    if (installedTypefaces.contains (preferredTypeface, true) || ! installedTypefaces.contains (substituteTypeface, true))
        return preferredTypeface;
    return substituteTypeface;
}

void ZQLookAndFeel::logTypefaceChoice()
{
    // exchange lets exactly one caller log, even when calls race across threads.
    static std::atomic<bool> logged { false };
    const auto& chosen = installedSansSerifTypeface();
    if (chosen != preferredTypeface && ! logged.exchange (true))
        juce::Logger::writeToLog ("[LookAndFeel] \"" + juce::String (preferredTypeface) + "\" is not installed; using \""
                                  + chosen + "\" (same metrics)");
}

juce::Font ZQLookAndFeel::getTextButtonFont (juce::TextButton& button, int buttonHeight)
{
    // Multi-line text gets a smaller range so two lines fit: height 40 gives 14.4 here, while
    // single-line text gives 18 and is clamped to 17.
    if (button.getButtonText().containsChar ('\n'))
        return juce::Font (clampHeight ((float) buttonHeight * 0.36f, 12.0f, 15.0f));
    return juce::Font (clampHeight ((float) buttonHeight * 0.45f, 14.0f, 17.0f));
}

void ZQLookAndFeel::drawToggleButton (juce::Graphics& g, juce::ToggleButton& button,
                                      bool shouldDrawButtonAsHighlighted, bool shouldDrawButtonAsDown)
{
    // TextFit::toggleWidth repeats this sizing; change both together or measured toggles will
    // truncate.
    const float fontSize = clampHeight ((float) button.getHeight() * 0.5f, 14.0f, 17.0f);
    const float tickWidth = fontSize * 1.1f;

    // The square tick box sits 4 px from the left, centred vertically.
    drawTickBox (g, button, 4.0f, ((float) button.getHeight() - tickWidth) * 0.5f, tickWidth, tickWidth,
                 button.getToggleState(), button.isEnabled(), shouldDrawButtonAsHighlighted, shouldDrawButtonAsDown);

    g.setColour (button.findColour (juce::ToggleButton::textColourId));
    g.setFont (fontSize);
    if (! button.isEnabled())
        g.setOpacity (0.5f);

    // Text starts 8 px past the rounded tick width, matching the tick term in
    // TextFit::toggleWidth.
    g.drawFittedText (button.getButtonText(),
                      button.getLocalBounds().withTrimmedLeft (juce::roundToInt (tickWidth) + 8).withTrimmedRight (2),
                      juce::Justification::centredLeft, 10, 0.0f);
}

juce::Font ZQLookAndFeel::getPopupMenuFont()
{
    return juce::Font (16.0f);
}

juce::Font ZQLookAndFeel::getAlertWindowTitleFont()
{
    return juce::Font (22.0f, juce::Font::bold);
}

juce::Font ZQLookAndFeel::getAlertWindowMessageFont()
{
    return juce::Font (17.0f);
}

juce::Font ZQLookAndFeel::getAlertWindowFont()
{
    return getAlertWindowMessageFont();
}

juce::Font ZQLookAndFeel::getLabelFont (juce::Label& label)
{
    const auto font = label.getFont();
    // Only fonts below 14 px are raised; larger label fonts keep their own height.
    return font.getHeight() < 14.0f ? font.withHeight (14.0f) : font;
}

juce::Font ZQLookAndFeel::getComboBoxFont (juce::ComboBox& box)
{
    return juce::Font (clampHeight ((float) box.getHeight() * 0.55f, 14.0f, 17.0f));
}
} // namespace zq
