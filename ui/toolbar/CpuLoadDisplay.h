#pragma once

#include <juce_graphics/juce_graphics.h>

namespace zq
{
// What the toolbar shows of the audio thread's load: a smoothed average and
// a peak that holds for a moment and then decays, so that a single bad block
// stays readable. Fed once per display tick with the engine's figures.
// Message thread only.
class CpuLoadDisplay
{
public:
    static constexpr juce::uint32 peakHoldMs = 200;
    static constexpr float peakDecayPerTick = 0.92f;

    struct Reading
    {
        float smoothedPercent = 0.0f;
        float peakPercent = 0.0f;
        juce::String text;
        juce::Colour colour;
    };

    // One tick: average and peak are the engine's percentages, nowMs the
    // millisecond counter.
    Reading update (float averagePercent, float peakPercent, juce::uint32 nowMs);

    // Blue, light blue from 50 %, pale blue from 80 %.
    static juce::Colour colourForLoad (float percent);

    static const juce::Colour normalColour, highColour, criticalColour;

private:
    float smoothedPercent = 0.0f;
    float heldPeakPercent = 0.0f;
    juce::uint32 heldPeakSinceMs = 0;
};
} // namespace zq
