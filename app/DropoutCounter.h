#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zq
{
// Counts audio dropouts from the driver's xrun counter, which only ever
// grows while the device stays open (a restarted device starts again from
// 0, which is taken as the new base). Five or more dropouts within one
// ten-second window ask for the one warning, until the user resets the
// counter. Message thread only; times are millisecond-counter readings.
class DropoutCounter
{
public:
    static constexpr juce::uint32 burstWindowMs = 10000;
    static constexpr int burstWarningAbove = 4;
    static constexpr juce::uint32 recentDropMs = 2500;

    struct PollResult
    {
        int newDrops = 0;        // dropouts counted by this poll
        bool showWarning = false; // the burst warning is due now (once)
    };

    struct Look
    {
        juce::String text;
        juce::Colour background;
        juce::Colour textColour;
        bool hasDrops = false;
    };

    // hasDevice: an audio device exists; xrunCount: its counter, negative
    // when the driver does not report one.
    PollResult poll (bool hasDevice, int xrunCount, juce::uint32 nowMs);

    // Back to zero; the driver's current counter becomes the base.
    void reset (bool hasDevice, int xrunCount);

    // The counter as the toolbar shows it at nowMs: red for a while after the
    // last dropout, dark red later, grey without dropouts.
    Look getLook (juce::uint32 nowMs) const;

    int getDropCount() const noexcept { return dropCount; }

private:
    int lastXrunCount = 0;
    int dropCount = 0;
    juce::uint32 lastDropMs = 0;
    juce::uint32 burstStartMs = 0; // 0 = no burst window open
    int burstCount = 0;
    bool warningShown = false;
};
} // namespace zq
