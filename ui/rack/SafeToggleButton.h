#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace zq
{
// A toggle for actions that must not happen by a stray click during a show:
// the first tap only arms it (a yellow ring), a second tap within 1200 ms
// flips it and tells the owner. Without the second tap the arm lapses and
// nothing changes. The button never writes the model; the owner does that in
// onToggle and follows the model with setStateSilently.
class SafeToggleButton : public juce::TextButton,
                         private juce::Timer
{
public:
    static constexpr int armTimeoutMs = 1200;
    static constexpr juce::uint32 ringColour = 0xffffe04a;

    explicit SafeToggleButton (const juce::String& buttonText);
    ~SafeToggleButton() override;

    // Called with the new state after a confirmed tap.
    std::function<void (bool)> onToggle;

    // Follows the model: nothing when the state is already this one (a
    // pending arm stays); else cancels an arm and shows the new state
    // without calling onToggle.
    void setStateSilently (bool newState);

    bool getState() const noexcept { return state; }
    // Whether a first tap is waiting for its confirmation.
    bool isArmed() const noexcept { return armed; }

    // The arm's time-out. The framework timer calls it; it reads the clock,
    // so an early call leaves a fresh arm alone.
    void timerCallback() override;

protected:
    void clicked (const juce::ModifierKeys& modifiers) override;
    void paintButton (juce::Graphics& g, bool highlighted, bool pressed) override;

private:
    bool hasArmLapsed() const;
    void arm();
    void disarm();
    void flip();

    bool state = false;
    bool armed = false;
    juce::uint32 armedAtMs = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SafeToggleButton)
};
} // namespace zq
