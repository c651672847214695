/*
 * Checks the look and feel's fonts, its sans-serif typeface choice, where it puts a toggle
 * button's tick box, and that labels really put text on pixels. Each font case builds a throwaway
 * widget, asks the look and feel for that widget's font, and compares the height and boldness with
 * a table row. The tick box test overrides drawTickBox so that it records the rectangle
 * drawToggleButton hands it instead of drawing. Tests that create widgets hold a
 * ScopedJuceInitialiser_GUI for their whole body.
 */
#include "ui/widgets/ZQLookAndFeel.h"

#include <gtest/gtest.h>

#include <functional>

namespace zq
{
namespace
{
// One row of the font table: a name that marks the failing row, a call that yields the font under
// test, and the expected height and boldness.
struct FontCase
{
    const char* what;
    std::function<juce::Font (ZQLookAndFeel&)> font;
    float height;
    bool bold;
};

// The button height is passed on its own because the button is never sized. The text matters too:
// a text with "\n" gets a smaller font than one line at the same height (40 px gives 14.4 against
// 17).
juce::Font textButtonFont (ZQLookAndFeel& lookAndFeel, const juce::String& text, int height)
{
    juce::TextButton button (text);
    return lookAndFeel.getTextButtonFont (button, height);
}

// The label's own font height is the input. The table shows that 12 is raised to 14, while 20
// stays 20.
juce::Font labelFont (ZQLookAndFeel& lookAndFeel, float height)
{
    juce::Label label;
    label.setFont (juce::Font (height));
    return lookAndFeel.getLabelFont (label);
}

// The combo box font follows the box's height, so the height is given through setSize.
juce::Font comboBoxFont (ZQLookAndFeel& lookAndFeel, int height)
{
    juce::ComboBox box;
    box.setSize (100, height);
    return lookAndFeel.getComboBoxFont (box);
}

// Every font the look and feel gives, at the sizes and limits it clamps to.
TEST (ZQLookAndFeelTest, FontsFollowTheTable)
{
    // Label, button and combo box constructors need the framework's GUI side running.
    const juce::ScopedJuceInitialiser_GUI gui;
    ZQLookAndFeel lookAndFeel;
    const FontCase cases[] = {
        { "40 px text button", [] (auto& l) { return textButtonFont (l, "Load", 40); }, 17.0f, false },
        { "36 px text button", [] (auto& l) { return textButtonFont (l, "Load", 36); }, 16.2f, false },
        { "20 px text button", [] (auto& l) { return textButtonFont (l, "Load", 20); }, 14.0f, false },
        { "40 px two-line button", [] (auto& l) { return textButtonFont (l, "Mute\nEnable", 40); }, 14.4f, false },
        { "60 px two-line button", [] (auto& l) { return textButtonFont (l, "Mute\nEnable", 60); }, 15.0f, false },
        { "20 px two-line button", [] (auto& l) { return textButtonFont (l, "Mute\nEnable", 20); }, 12.0f, false },
        { "popup menu", [] (auto& l) { return l.getPopupMenuFont(); }, 16.0f, false },
        { "alert title", [] (auto& l) { return l.getAlertWindowTitleFont(); }, 22.0f, true },
        { "alert message", [] (auto& l) { return l.getAlertWindowMessageFont(); }, 17.0f, false },
        { "alert", [] (auto& l) { return l.getAlertWindowFont(); }, 17.0f, false },
        { "12 px label", [] (auto& l) { return labelFont (l, 12.0f); }, 14.0f, false },
        { "20 px label", [] (auto& l) { return labelFont (l, 20.0f); }, 20.0f, false },
        { "20 px combo box", [] (auto& l) { return comboBoxFont (l, 20); }, 14.0f, false },
        { "28 px combo box", [] (auto& l) { return comboBoxFont (l, 28); }, 15.4f, false },
        { "40 px combo box", [] (auto& l) { return comboBoxFont (l, 40); }, 17.0f, false },
    };
    // EXPECT keeps going after a mismatch, so every row is checked and each failure carries its
    // row's name.
    for (const auto& c : cases)
    {
        const auto font = c.font (lookAndFeel);
        // Heights such as 16.2 come out of scaling, so they are compared within 0.001 rather than
        // exactly.
        EXPECT_NEAR (font.getHeight(), c.height, 0.001f) << c.what;
        EXPECT_EQ (font.isBold(), c.bold) << c.what;
    }
}

// The function takes the list of installed family names. Arial stays when it is present. It
// becomes Liberation Sans only when Arial is missing and Liberation Sans is present. With neither,
// Arial is returned anyway. The test needs no GUI initialiser.
TEST (ZQLookAndFeelTest, ArialIsReplacedOnlyWhenMissingAndTheSubstituteExists)
{
    EXPECT_EQ (ZQLookAndFeel::resolveSansSerifTypeface ({ "Arial", "Liberation Sans" }), "Arial");
    EXPECT_EQ (ZQLookAndFeel::resolveSansSerifTypeface ({ "DejaVu Sans", "Liberation Sans" }), "Liberation Sans");
    EXPECT_EQ (ZQLookAndFeel::resolveSansSerifTypeface ({ "DejaVu Sans" }), "Arial");
}

// Records where the toggle button's tick box goes.
class TickBoxProbe : public ZQLookAndFeel
{
public:
    // Records the rectangle instead of drawing, so the test can read the box that the base class's
    // drawToggleButton works out.
    void drawTickBox (juce::Graphics&, juce::Component&, float x, float y, float w, float h, bool, bool, bool, bool) override
    {
        box = { x, y, w, h };
    }
    juce::Rectangle<float> box;
};

TEST (ZQLookAndFeelTest, ToggleButtonPlacesItsTickBoxByItsHeight)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    TickBoxProbe lookAndFeel;
    juce::ToggleButton button ("Auto-save");
    button.setSize (200, 24);
    // The probe is attached only for the one draw call, and it is detached again before the
    // assertions.
    button.setLookAndFeel (&lookAndFeel);
    juce::Image image (juce::Image::ARGB, 200, 24, true);
    juce::Graphics g (image);
    // Draws straight onto an offscreen image, neither highlighted nor pressed, so no window is
    // needed.
    lookAndFeel.drawToggleButton (g, button, false, false);
    button.setLookAndFeel (nullptr);

    // For a 24 px button the box sits at x 4, is 15.4 wide, and is centred vertically: (24 − 15.4)
    // / 2 = 4.3.
    EXPECT_FLOAT_EQ (lookAndFeel.box.getX(), 4.0f);
    EXPECT_NEAR (lookAndFeel.box.getWidth(), 15.4f, 0.001f);
    EXPECT_NEAR (lookAndFeel.box.getY(), (24.0f - 15.4f) * 0.5f, 0.001f);
}

// Text really reaches the pixels: with a typeface that has no face on this
// system the framework draws nothing at all, and labels stay empty.
TEST (ZQLookAndFeelTest, LabelsDrawTheirText)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    ZQLookAndFeel lookAndFeel;
    // The label gets no look and feel of its own, so it picks up this default. The inner block
    // destroys the label before the default is cleared, and the default is cleared before
    // lookAndFeel is destroyed.
    juce::LookAndFeel::setDefaultLookAndFeel (&lookAndFeel);
    {
        juce::Label label ({}, "Sin sesion cargada");
        label.setColour (juce::Label::backgroundColourId, juce::Colours::black);
        label.setColour (juce::Label::textColourId, juce::Colours::white);
        label.setSize (300, 40);
        // createComponentSnapshot paints the label without putting it on screen.
        const auto image = label.createComponentSnapshot (label.getLocalBounds());

        // The text is white on black, so only glyph pixels pass the brightness test of 0.5. More
        // than 100 of them count as drawn text.
        int lit = 0;
        for (int y = 0; y < image.getHeight(); ++y)
            for (int x = 0; x < image.getWidth(); ++x)
                if (image.getPixelAt (x, y).getBrightness() > 0.5f)
                    ++lit;
        EXPECT_GT (lit, 100) << "the label drew no text";
    }
    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
}
} // namespace
} // namespace zq
