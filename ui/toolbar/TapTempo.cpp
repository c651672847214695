/*
 * Keeps a sliding series of at most maxTaps tap times. tap trims the series and tempoFromTaps
 * turns its median gap into a tempo clamped to minBpm..maxBpm.
 */
#include "ui/toolbar/TapTempo.h"

#include <algorithm>

namespace zq
{
TapTempo::TapTempo()
{
    tapTimesMs.reserve ((size_t) maxTaps + 1);
}

std::optional<float> TapTempo::tap (juce::uint32 nowMs)
{
    if (! tapTimesMs.empty() && nowMs - tapTimesMs.back() > restartAfterMs)
        tapTimesMs.clear();

    tapTimesMs.push_back (nowMs);
    while ((int) tapTimesMs.size() > maxTaps)
        tapTimesMs.erase (tapTimesMs.begin());

    return tempoFromTaps();
}

std::optional<float> TapTempo::tempoFromTaps() const
{
    if (tapTimesMs.size() < 2)
        return std::nullopt;

    std::vector<juce::uint32> intervals;
    for (size_t i = 1; i < tapTimesMs.size(); ++i)
        intervals.push_back (tapTimesMs[i] - tapTimesMs[i - 1]);
    std::sort (intervals.begin(), intervals.end());

    // For an even count this takes the larger of the two middle values.
    const auto median = intervals[intervals.size() / 2];
    // Two taps in the same millisecond give a zero median, which has no tempo.
    if (median == 0)
        return std::nullopt;

    // Example: taps at 0, 500, 1000 and 1600 give gaps 500, 500 and 600; the median is 500, so the
    // tempo is 60000 / 500 = 120 BPM. A 20 ms median would give 3000, clamped to 999.
    return juce::jlimit (minBpm, maxBpm, 60000.0f / (float) median);
}
} // namespace zq
