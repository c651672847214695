#include "ui/rack/SafeToggleButton.h"

#include "services/Clock.h"

namespace zq
{
SafeToggleButton::SafeToggleButton (const juce::String& buttonText) : juce::TextButton (buttonText)
{
    // The state changes only on a confirmed tap, never by the framework's
    // own click toggling.
    setClickingTogglesState (false);
}

SafeToggleButton::~SafeToggleButton()
{
    stopTimer();
}

void SafeToggleButton::setStateSilently (bool newState)
{
    if (newState == state)
        return;

    if (armed)
        disarm();
    state = newState;
    setToggleState (state, juce::dontSendNotification);
    repaint();
}

void SafeToggleButton::clicked (const juce::ModifierKeys&)
{
    // A tap that comes after the arm ran out (its timer not yet run) arms
    // afresh: it is a first tap, not a confirmation.
    if (armed && hasArmLapsed())
        disarm();

    if (armed)
        flip();
    else
        arm();
}

void SafeToggleButton::timerCallback()
{
    if (! armed)
    {
        stopTimer();
        return;
    }
    if (hasArmLapsed())
    {
        disarm();
        return;
    }
    // Woken early: wait for the rest of the arm.
    const auto elapsed = (int) (Clock::milliseconds() - armedAtMs);
    startTimer (juce::jmax (1, armTimeoutMs - elapsed));
}

bool SafeToggleButton::hasArmLapsed() const
{
    return Clock::milliseconds() - armedAtMs >= (juce::uint32) armTimeoutMs;
}

void SafeToggleButton::arm()
{
    armed = true;
    armedAtMs = Clock::milliseconds();
    startTimer (armTimeoutMs);
    repaint();
}

void SafeToggleButton::disarm()
{
    armed = false;
    stopTimer();
    repaint();
}

void SafeToggleButton::flip()
{
    disarm();
    state = ! state;
    setToggleState (state, juce::dontSendNotification);
    repaint();
    if (onToggle)
        onToggle (state);
}

void SafeToggleButton::paintButton (juce::Graphics& g, bool highlighted, bool pressed)
{
    auto& lf = getLookAndFeel();
    const auto colourId = getToggleState() ? juce::TextButton::buttonOnColourId : juce::TextButton::buttonColourId;
    lf.drawButtonBackground (g, *this, findColour (colourId), highlighted, pressed);
    lf.drawButtonText (g, *this, highlighted, pressed);

    if (armed)
    {
        // reduced() stops at zero width and height on a tiny button.
        g.setColour (juce::Colour (ringColour));
        g.drawRoundedRectangle (getLocalBounds().toFloat().reduced (2.0f), 4.0f, 3.5f);
    }
}
} // namespace zq
