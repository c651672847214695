#include "ui/toolbar/TapTempo.h"

#include <gtest/gtest.h>

#include <vector>

namespace zq
{
namespace
{
// The tempo after tapping at the given counter readings; 0 when none.
float tempoAfter (const std::vector<juce::uint32>& taps)
{
    TapTempo tempo;
    float bpm = 0.0f;
    for (auto t : taps)
        if (const auto result = tempo.tap (t))
            bpm = *result;
    return bpm;
}

TEST (TapTempo, MedianOfTheLastIntervalsWithinLimits)
{
    const struct
    {
        const char* what;
        std::vector<juce::uint32> taps;
        float bpm;
    } cases[] = {
        { "one tap gives nothing", { 1000 }, 0.0f },
        { "steady 500 ms", { 1000, 1500, 2000, 2500 }, 120.0f },
        { "one late tap does not count", { 1000, 1500, 2000, 2700, 3200 }, 120.0f },
        { "even count takes the larger middle", { 1000, 1400, 1900 }, 120.0f },
        { "only the last five taps", { 1000, 1100, 1200, 1300, 2300, 3300 }, 60.0f },
        { "a pause over 3 s restarts", { 1000, 1400, 4900 }, 150.0f },
        { "exactly 3 s still counts", { 1000, 4000 }, 20.0f },
        { "taps 10 ms apart hit the ceiling", { 1000, 1010, 1020 }, 999.0f },
        { "taps 4 s apart never give a tempo", { 1000, 5000, 9000 }, 0.0f },
        { "two taps at once give nothing", { 1000, 1000 }, 0.0f },
    };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (tempoAfter (c.taps), c.bpm) << c.what;
}

// Tap times are unsigned counter readings: a series that crosses the
// counter's sign bit or its wrap keeps its intervals.
TEST (TapTempo, SeriesAcrossTheCounterWrapKeepsItsIntervals)
{
    const juce::uint32 signBit = 0x80000000u;
    EXPECT_FLOAT_EQ (tempoAfter ({ signBit - 750, signBit - 250, signBit + 250, signBit + 750 }), 120.0f);
    EXPECT_FLOAT_EQ (tempoAfter ({ 0u - 750u, 0u - 250u, 250u, 750u }), 120.0f);
    // A tap 3.5 s after one just before the wrap restarts the series.
    TapTempo tempo;
    tempo.tap (0u - 1000u);
    tempo.tap (0u - 600u);
    EXPECT_FALSE (tempo.tap (2900u).has_value());
    EXPECT_EQ (tempo.getNumTaps(), 1);
}
} // namespace
} // namespace zq
