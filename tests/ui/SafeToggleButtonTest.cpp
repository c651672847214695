// The two-tap toggle: its states on a clock the test moves, and real taps on
// screen.

#include "services/Clock.h"
#include "ui/rack/SafeToggleButton.h"
#include "uiharness/Screenshots.h"
#include "uiharness/UiTest.h"
#include "uiharness/XInput.h"

#include <vector>

namespace zq
{
namespace
{
// Lets the table tap the button without the mouse.
class TappableButton : public SafeToggleButton
{
public:
    using SafeToggleButton::SafeToggleButton;
    void tap() { clicked ({}); }
};

struct Step
{
    enum Kind { tap, wait, timeOut, setSilently } kind;
    int value = 0; // milliseconds to wait, or the state to set
};

Step tap() { return { Step::tap }; }
Step wait (int ms) { return { Step::wait, ms }; }
Step timeOut() { return { Step::timeOut }; }
Step silently (bool on) { return { Step::setSilently, on ? 1 : 0 }; }

class SafeToggleButtonStates : public test::UiTest
{
};

TEST_F (SafeToggleButtonStates, FollowTheirTable)
{
    const struct
    {
        const char* name;
        bool startOn;
        std::vector<Step> steps;
        bool endOn, endArmed;
        std::vector<bool> toggles; // what onToggle heard, in order
    } cases[] = {
        // Every cell of the state table.
        { "off: a tap arms", false, { tap() }, false, true, {} },
        { "off, armed: a tap flips on", false, { tap(), tap() }, true, false, { true } },
        { "off, armed: the arm lapses", false, { tap(), wait (1200), timeOut() }, false, false, {} },
        { "off, armed: set on silently", false, { tap(), silently (true) }, true, false, {} },
        { "off: set on silently", false, { silently (true) }, true, false, {} },
        { "on: a tap arms", true, { tap() }, true, true, {} },
        { "on, armed: a tap flips off", true, { tap(), tap() }, false, false, { false } },
        { "on, armed: the arm lapses", true, { tap(), wait (1200), timeOut() }, true, false, {} },
        { "on, armed: set off silently", true, { tap(), silently (false) }, false, false, {} },
        { "on: set off silently", true, { silently (false) }, false, false, {} },
        // Taps 1100 ms apart confirm; 1300 ms apart the second only arms again,
        // whether or not the time-out ran in between.
        { "taps 1100 ms apart", false, { tap(), wait (1100), tap() }, true, false, { true } },
        { "taps 1300 ms apart", false, { tap(), wait (1300), tap() }, false, true, {} },
        { "taps 1300 ms apart, time-out between", false, { tap(), wait (1300), timeOut(), tap() }, false, true, {} },
        // A time-out that wakes early leaves the arm standing.
        { "early time-out keeps the arm", false, { tap(), wait (600), timeOut(), wait (500), tap() }, true, false,
          { true } },
        { "three quick taps", false, { tap(), tap(), tap() }, true, true, { true } },
        { "set silently to the same state keeps the arm", false, { tap(), silently (false), tap() }, true, false,
          { true } },
        { "after a silent change a tap arms again", false, { tap(), silently (true), tap() }, true, true, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Clock::Fake clock;
        TappableButton button ("BYPASS");
        button.setStateSilently (c.startOn);
        std::vector<bool> heard;
        button.onToggle = [&] (bool on) { heard.push_back (on); };

        for (const auto& step : c.steps)
        {
            switch (step.kind)
            {
                case Step::tap: button.tap(); break;
                case Step::wait: clock.advance ((juce::uint32) step.value); break;
                case Step::timeOut: button.timerCallback(); break;
                case Step::setSilently: button.setStateSilently (step.value != 0); break;
            }
        }

        EXPECT_EQ (button.getState(), c.endOn);
        EXPECT_EQ (button.getToggleState(), c.endOn) << "the framework toggle mirrors the state";
        EXPECT_EQ (button.isArmed(), c.endArmed);
        EXPECT_EQ (heard, c.toggles);
    }
}

// Real clicks: the arming one draws the yellow ring, the second flips the
// button; a disabled button takes neither.
TEST_F (SafeToggleButtonStates, RealTapsArmThenFlipAndADisabledButtonTakesNone)
{
    Clock::Fake clock; // however slow the machine, the taps are 0 ms apart
    juce::Component window;
    window.setSize (200, 100);
    SafeToggleButton button ("BYPASS");
    button.setBounds (20, 20, 100, 40);
    button.setColour (juce::TextButton::buttonOnColourId, juce::Colour (0xffb86b00));
    window.addAndMakeVisible (button);
    int toggles = 0;
    button.onToggle = [&] (bool) { ++toggles; };
    ASSERT_TRUE (test::showAndFocus (window));

    const auto centre = test::screenCentre (button);
    ASSERT_TRUE (test::XInput::click (centre));
    ASSERT_TRUE (test::waitUntil ([&] { return button.isArmed(); }));
    const auto armed = button.createComponentSnapshot (button.getLocalBounds(), false, 1.0f);
    test::saveSnapshot (button, "armed");
    EXPECT_EQ (armed.getPixelAt (2, 20), juce::Colour (SafeToggleButton::ringColour)) << "the ring, left edge";
    EXPECT_EQ (armed.getPixelAt (50, 2), juce::Colour (SafeToggleButton::ringColour)) << "the ring, top edge";

    ASSERT_TRUE (test::XInput::click (centre));
    ASSERT_TRUE (test::waitUntil ([&] { return button.getState(); }));
    EXPECT_EQ (toggles, 1);
    EXPECT_FALSE (button.isArmed());
    test::saveSnapshot (button, "on");

    button.setEnabled (false);
    ASSERT_TRUE (test::XInput::click (centre));
    ASSERT_TRUE (test::XInput::click (centre));
    test::pumpMessages (100);
    EXPECT_FALSE (button.isArmed());
    EXPECT_TRUE (button.getState());
    EXPECT_EQ (toggles, 1);
}
} // namespace
} // namespace zq
