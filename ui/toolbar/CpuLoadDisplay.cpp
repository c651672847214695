/*
 * Turns the engine's average and peak load into a smoothed figure, a held and decaying peak, a
 * text and a colour, keeping state between ticks.
 */
#include "ui/toolbar/CpuLoadDisplay.h"

#include <cmath>

namespace zq
{
const juce::Colour CpuLoadDisplay::normalColour { 0xff4a90d9 };
const juce::Colour CpuLoadDisplay::highColour { 0xff6bbeff };
const juce::Colour CpuLoadDisplay::criticalColour { 0xff9adfff };

CpuLoadDisplay::Reading CpuLoadDisplay::update (float averagePercent, float peakPercent, juce::uint32 nowMs)
{
    // An idle engine (no blocks yet, or the device stopped) starts afresh.
    if (! (averagePercent > 0.0f) && ! (peakPercent > 0.0f))
    {
        smoothedPercent = 0.0f;
        heldPeakPercent = 0.0f;
        heldPeakSinceMs = 0;
    }

    // Each tick moves halfway to the new average: an average of 40 after 0 gives 20, then 30, then
    // 35.
    smoothedPercent = (averagePercent + smoothedPercent) * 0.5f;

    if (peakPercent > heldPeakPercent)
    {
        heldPeakPercent = peakPercent;
        heldPeakSinceMs = nowMs;
    }
    else if (nowMs - heldPeakSinceMs > peakHoldMs)
    {
        // heldPeakSinceMs is not moved, so after the hold the peak shrinks every tick: 50 becomes
        // 46, then 42.32.
        heldPeakPercent *= peakDecayPerTick;
    }

    Reading reading;
    reading.smoothedPercent = smoothedPercent;
    reading.peakPercent = heldPeakPercent;
    reading.text = "CPU " + juce::String (std::lround (smoothedPercent)) + " %  pk "
                   + juce::String (std::lround (heldPeakPercent)) + " %";
    // The colour follows the larger of the held peak and the smoothed average.
    reading.colour = colourForLoad (juce::jmax (heldPeakPercent, smoothedPercent));
    return reading;
}

juce::Colour CpuLoadDisplay::colourForLoad (float percent)
{
    if (percent >= 80.0f)
        return criticalColour;
    if (percent >= 50.0f)
        return highColour;
    return normalColour;
}
} // namespace zq
