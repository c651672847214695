#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The modifier keys held right now, asked of the system at the moment of an
// action (a drop, say) rather than taken from the last mouse event. Tests
// hold keys through a fake instead of a real keyboard.
class KeyModifiers
{
public:
    static juce::ModifierKeys now();

    // Test seam: while a fake exists, its keys are the ones held. Fakes
    // nest; the newest one answers. Message thread only.
    class Fake
    {
    public:
        explicit Fake (juce::ModifierKeys held = {});
        ~Fake();

        juce::ModifierKeys held;

    private:
        Fake* previous = nullptr;

        Fake (const Fake&) = delete;
        Fake& operator= (const Fake&) = delete;
    };
};
} // namespace zq
