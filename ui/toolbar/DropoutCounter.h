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
    // How long the counter says the device is back before it counts again.
    static constexpr juce::uint32 deviceBackShownMs = 5000;

    // Below this average load of the rack (percent of a block's time) during
    // a burst, its plug-ins are not what made the server miss: the rest of
    // each block was free for everything else.
    static constexpr float rackLoadBlamedFromPercent = 50.0f;
    // A block of the rack that took its whole time or more missed the
    // server's deadline by itself, whatever the average says.
    static constexpr float rackPeakBlamedFromPercent = 100.0f;

    struct PollResult
    {
        int newDrops = 0;        // dropouts counted by this poll
        bool showWarning = false; // the burst warning is due now (once)
        // The highest average load of the rack seen during the burst that
        // asks for the warning.
        float burstRackLoadPercent = 0.0f;
        // The rack's slowest block seen during that burst.
        float burstRackPeakLoadPercent = 0.0f;

        // Whether the rack's own load can be blamed for the burst.
        bool rackLoadBlamed() const noexcept
        {
            return burstRackLoadPercent >= rackLoadBlamedFromPercent
                || burstRackPeakLoadPercent >= rackPeakBlamedFromPercent;
        }
    };

    struct Look
    {
        juce::String text;
        juce::Colour background;
        juce::Colour textColour;
        bool hasDrops = false;
        juce::String tooltip; // set for the device states; the caller words the counter's
    };

    // Whether the audio device is lost (see AudioEngine::isAudioDown). While
    // it is, the counter's place says so; when it comes back, it says that
    // for deviceBackShownMs.
    void setDeviceLost (bool lost, juce::uint32 nowMs);

    // Whether the audio thread runs without real-time priority (see
    // AudioEngine::isAudioThreadWithoutRealtime). While it does, the
    // counter's place says so, unless the device is lost.
    void setAudioThreadWithoutRealtime (bool withoutRealtime) noexcept { audioThreadWithoutRealtime = withoutRealtime; }

    // hasDevice: an audio device exists; xrunCount: its counter, negative
    // when the driver does not report one; settled: the device has run long
    // enough for its dropouts to count (before, its counter is only the base);
    // rackLoadPercent and rackPeakLoadPercent: the rack's average load now
    // and its slowest recent block.
    PollResult poll (bool hasDevice, int xrunCount, juce::uint32 nowMs, bool settled = true,
                     float rackLoadPercent = 0.0f, float rackPeakLoadPercent = 0.0f);

    // Back to zero; the driver's current counter becomes the base.
    void reset (bool hasDevice, int xrunCount);

    // The counter as the toolbar shows it at nowMs: red for a while after the
    // last dropout, dark red later, grey without dropouts; the device state
    // instead while the device is lost or just back, and the audio thread's
    // missing real-time priority while that lasts.
    Look getLook (juce::uint32 nowMs) const;

    int getDropCount() const noexcept { return dropCount; }

private:
    int lastXrunCount = 0;
    int dropCount = 0;
    juce::uint32 lastDropMs = 0;
    juce::uint32 burstStartMs = 0; // 0 = no burst window open
    int burstCount = 0;
    float burstRackLoadPercent = 0.0f;
    float burstRackPeakLoadPercent = 0.0f;
    bool warningShown = false;
    bool deviceLost = false;
    bool audioThreadWithoutRealtime = false;
    juce::uint32 deviceBackMs = 0;
    bool deviceBackShowing = false;
};
} // namespace zq
