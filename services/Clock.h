#pragma once

#include <juce_core/juce_core.h>

#include <atomic>

namespace zq
{
// The millisecond counter the windows' time-outs and timed displays read
// (juce::Time::getMillisecondCounter), behind a seam so that a test can move
// time on instead of waiting for it. The framework's timers still tick in
// real time; a test moves the clock and then calls the timer callback.
class Clock
{
public:
    static juce::uint32 milliseconds();

    // Test seam: while a fake exists, the counter stands still except when
    // the test moves it. Fakes nest; the newest one answers. Create and
    // destroy fakes on one thread; reading the counter is safe from any.
    class Fake
    {
    public:
        // Starts well above zero: callers take 0 to mean "never happened".
        explicit Fake (juce::uint32 startMs = 1000000);
        ~Fake();

        void advance (juce::uint32 ms) { nowMs += ms; }
        void set (juce::uint32 ms) { nowMs = ms; }
        juce::uint32 now() const { return nowMs; }

    private:
        std::atomic<juce::uint32> nowMs;
        Fake* previous = nullptr;

        Fake (const Fake&) = delete;
        Fake& operator= (const Fake&) = delete;
    };
};
} // namespace zq
