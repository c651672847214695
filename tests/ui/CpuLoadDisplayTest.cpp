#include "ui/toolbar/CpuLoadDisplay.h"

#include <gtest/gtest.h>

namespace zq
{
namespace
{
// Ticks 250 ms apart, as the toolbar's timer runs: the text, the colour and
// the held peak follow the engine's figures.
TEST (CpuLoadDisplay, TextColourAndPeakHoldFollowScriptedLoads)
{
    const juce::Colour blue (0xff4a90d9), light (0xff6bbeff), pale (0xff9adfff);
    const struct
    {
        float average, peak;
        const char* text;
        juce::Colour colour;
    } ticks[] = {
        { 0.0f, 0.0f, "CPU 0 %  pk 0 %", blue },
        { 20.0f, 30.0f, "CPU 10 %  pk 30 %", blue },    // (20 + 0) / 2
        { 20.0f, 90.0f, "CPU 15 %  pk 90 %", pale },    // a new peak, colour by the peak
        { 20.0f, 40.0f, "CPU 18 %  pk 83 %", pale },    // 90 x 0.92 = 82.8
        { 20.0f, 40.0f, "CPU 19 %  pk 76 %", light },   // 76.2
        { 20.0f, 40.0f, "CPU 19 %  pk 70 %", light },   // 19.375 and 70.1
        { 20.0f, 75.0f, "CPU 20 %  pk 75 %", light },   // a higher peak holds again
        { 60.0f, 10.0f, "CPU 40 %  pk 69 %", light },
        { 0.0f, 0.0f, "CPU 0 %  pk 0 %", blue },        // idle resets smoothing and hold
        { 100.0f, 100.0f, "CPU 50 %  pk 100 %", pale },
        { 0.5f, 0.0f, "CPU 25 %  pk 92 %", pale },      // 25.25, peak decays
    };

    CpuLoadDisplay display;
    juce::uint32 now = 5000;
    int tick = 0;
    for (const auto& t : ticks)
    {
        const auto reading = display.update (t.average, t.peak, now);
        EXPECT_EQ (reading.text, t.text) << "tick " << tick;
        EXPECT_EQ (reading.colour, t.colour) << "tick " << tick;
        now += 250;
        ++tick;
    }
}

TEST (CpuLoadDisplay, PeakHoldsFor200MsBeforeDecaying)
{
    CpuLoadDisplay display;
    display.update (10.0f, 90.0f, 1000);
    EXPECT_FLOAT_EQ (display.update (10.0f, 10.0f, 1200).peakPercent, 90.0f);
    EXPECT_FLOAT_EQ (display.update (10.0f, 10.0f, 1201).peakPercent, 90.0f * 0.92f);
}

TEST (CpuLoadDisplay, HalvesRoundAwayFromZero)
{
    CpuLoadDisplay display;
    EXPECT_EQ (display.update (5.0f, 0.5f, 1000).text, "CPU 3 %  pk 1 %"); // 2.5 and 0.5
}
} // namespace
} // namespace zq
