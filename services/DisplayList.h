#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace zq
{
// The displays the desktop spans, read through here so that tests can
// offer two displays on a one-screen X server.
class DisplayList
{
public:
    using Display = juce::Displays::Display;

    // Every display, in the order the system lists them.
    static juce::Array<Display> all();
    // The main display (the first one when none is marked).
    static Display primary();

    // A display for tests: this area, scale 1, the work area equal to it.
    static Display makeDisplay (juce::Rectangle<int> area, bool isMain);

    // Test seam: while a fake exists, its displays are the system's. Fakes
    // nest; the newest one answers. Message thread only.
    class Fake
    {
    public:
        explicit Fake (juce::Array<Display> displays);
        ~Fake();

        juce::Array<Display> displays;

    private:
        Fake* previous = nullptr;

        Fake (const Fake&) = delete;
        Fake& operator= (const Fake&) = delete;
    };
};
} // namespace zq
