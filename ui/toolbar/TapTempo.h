#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <vector>

namespace zq
{
// Turns taps into a tempo: the median of the intervals between the last few
// taps, so one late or early tap does not throw the tempo off. A pause of
// more than three seconds starts a new series.
//
// Tap times are readings of the 32-bit millisecond counter. They stay
// unsigned and every difference is taken in unsigned arithmetic, so a series
// that crosses the counter's wrap (every 49.7 days) or its sign bit keeps
// its intervals. Message thread only.
class TapTempo
{
public:
    static constexpr int maxTaps = 5;
    static constexpr juce::uint32 restartAfterMs = 3000;
    static constexpr float minBpm = 20.0f;
    static constexpr float maxBpm = 999.0f;

    TapTempo();

    // Records a tap at nowMs. Returns the new tempo, or nothing while the
    // series holds fewer than two taps.
    std::optional<float> tap (juce::uint32 nowMs);

    int getNumTaps() const noexcept { return (int) tapTimesMs.size(); }

private:
    std::optional<float> tempoFromTaps() const;

    std::vector<juce::uint32> tapTimesMs; // oldest first
};
} // namespace zq
