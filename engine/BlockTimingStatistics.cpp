/*
 * Records each block's duration into fixed rings of atomics on the audio thread and turns them
 * into load, percentile and histogram figures on the message thread. recordBlockDuration writes
 * the block time into the ring entry picked by a wrapping counter and counts deadline misses and
 * near misses. While a benchmark window is open, it also adds the block's load percent to a
 * histogram. The getters copy ring or histogram contents with relaxed loads and compute averages,
 * peaks, percentiles and deviations from that copy. startBenchmarkWindow zeroes the window's
 * counters before it opens the histogram, so a summary covers only that window.
 */
#include "engine/BlockTimingStatistics.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace zq
{
//==============================================================================
// Recording runs on the audio thread under the engine lock and only ever
// touches memory that exists from construction on: no allocation, no lock,
// no log.

namespace
{
double ticksToMs (juce::int64 ticks)
{
    // At 1,000,000 ticks per second, 2500 ticks give 2.5 ms.
    return (double) ticks * 1000.0 / (double) juce::Time::getHighResolutionTicksPerSecond();
}

// Index of quantile q in a sorted run of count values: (count - 1) * q taken
// to the nearest whole number, halves away from zero.
size_t quantileIndex (size_t count, double q)
{
    // Callers pass a count of at least one, so count - 1 never wraps; with count 1024 and q 0.95,
    // 1023 × 0.95 = 971.85 rounds to index 972.
    const auto nearest = (size_t) std::llround ((double) (count - 1) * q);
    return juce::jmin (count - 1, nearest);
}

using TickRing = std::atomic<juce::int64>[BlockTimingStatistics::timingRingSize];
using TickValues = std::array<juce::int64, (size_t) BlockTimingStatistics::timingRingSize>;

// Copies the entries of a ring that are at least `minimum` and sorts them
// ascending; returns how many there are.
size_t collectSorted (const TickRing& ring, juce::int64 minimum, TickValues& values)
{
    // values holds one slot per ring entry, so count can never run past it.
    size_t count = 0;
    for (const auto& entry : ring)
    {
        const auto ticks = entry.load (std::memory_order_relaxed);
        // Callers pass 1, which drops zero entries, that is, entries not written since
        // construction or the last reset.
        if (ticks >= minimum)
            values[count++] = ticks;
    }
    std::sort (values.begin(), values.begin() + (std::ptrdiff_t) count);
    return count;
}

double medianMs (const TickRing& ring)
{
    TickValues values;
    const size_t count = collectSorted (ring, 1, values);
    // An even count takes the upper of the two middle values: with count 4 it takes index 2.
    return count == 0 ? 0.0 : ticksToMs (values[count / 2]);
}
} // namespace

void BlockTimingStatistics::resetBlockTimes()
{
    for (auto& entry : blockTicks)
        entry.store (0, std::memory_order_relaxed);
    // Restarting the counter makes the newest-relative reads of the load getters begin at entry 0
    // again.
    ringIndex.store (0);
}

void BlockTimingStatistics::recordBlockDuration (juce::int64 elapsedTicks, int numSamples, double sampleRate,
                                                 juce::int64 preDispatchElapsed, juce::int64 dispatchElapsed,
                                                 bool instrumented)
{
    // The mask keeps the low ten bits, so counter value 1025 lands on entry 1; 2^32 is a multiple
    // of 1024, so the uint32 wrap keeps the sequence unbroken.
    const auto entry = ringIndex.fetch_add (1, std::memory_order_relaxed) & timingRingMask;
    blockTicks[entry].store (elapsedTicks, std::memory_order_relaxed);

    // A block that is not instrumented leaves older values in its pre-dispatch and dispatch
    // entries, so their medians can include earlier blocks.
    if (instrumented)
    {
        preDispatchTicks[entry].store (preDispatchElapsed, std::memory_order_relaxed);
        dispatchTicks[entry].store (dispatchElapsed, std::memory_order_relaxed);
    }

    // The negated test also rejects a NaN rate; the block time above is kept, but no counter
    // moves.
    if (! (sampleRate > 0.0))
        return;

    // 256 samples at 48000 Hz give a budget of 5.333 ms.
    const double budgetSeconds = (double) numSamples / sampleRate;
    if (! (budgetSeconds > 0.0))
        return;

    totalBlocks.fetch_add (1, std::memory_order_relaxed);

    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    // 4 ms of a 5.333 ms budget gives a load of 75 percent.
    const double load = (double) elapsedTicks / (ticksPerSecond * budgetSeconds) * 100.0;

    // The two counters exclude each other: 6 ms against 5.333 ms counts only as over deadline,
    // while exactly 5.333 ms is not over deadline but, at load 100, counts as over 80.
    if ((double) elapsedTicks / ticksPerSecond > budgetSeconds)
        overDeadlineBlocks.fetch_add (1, std::memory_order_relaxed);
    else if (load > 80.0)
        over80Blocks.fetch_add (1, std::memory_order_relaxed);

    // Acquire pairs with the release in startBenchmarkWindow, so the zeroed bins are seen before
    // the first increment.
    if (benchmarkCollecting.load (std::memory_order_acquire))
    {
        // Clamped as a double first: a huge load must not overflow the cast.
        const auto bin = (int) juce::jlimit (0.0, (double) (loadHistogramBins - 1), load);
        // The cast truncates: load 75.9 goes to bin 75, and load 450 goes to bin 300.
        loadHistogram[bin].fetch_add (1, std::memory_order_relaxed);
        benchmarkBlocks.fetch_add (1, std::memory_order_relaxed);
    }
}

// Watches the final device output (after the mix and the lost-device clear)
// for a sample-to-sample jump above the threshold; each channel counts at
// most one click per block. A jump across the block boundary counts too, but
// only against a sample of the current run: when the detector is switched on,
// or a benchmark window starts, each channel's first block is measured from
// its own first sample, not from whatever it ended on long ago.
void BlockTimingStatistics::detectClicks (const juce::AudioBuffer<float>& device, int start, int numSamples)
{
    if (! clickDetectEnabled.load (std::memory_order_relaxed))
    {
        // Switching off clears the running flag, so the next enabled block reseeds every channel.
        clickDetectorRunning = false;
        return;
    }

    // exchange consumes the restart request, so one benchmark start reseeds only once.
    if (! clickDetectorRunning || clickDetectorRestart.exchange (false, std::memory_order_acquire))
    {
        clickDetectorRunning = true;
        clickChannelsSeeded = 0;
    }

    if (numSamples <= 0)
        return;

    // Channels past clickDetectChannels are not watched, because lastSample has no room for them.
    const int channelsToWatch = juce::jmin (device.getNumChannels(), clickDetectChannels);

    for (int c = 0; c < channelsToWatch; ++c)
    {
        const float* samples = device.getReadPointer (c, start);
        // An unseeded channel starts from its own first sample, so its first comparison gives a
        // jump of 0.
        float previous = c < clickChannelsSeeded ? lastSample[c] : samples[0];
        float jump = 0.0f;

        for (int k = 0; k < numSamples; ++k)
        {
            jump = juce::jmax (jump, std::abs (samples[k] - previous));
            previous = samples[k];
        }
        lastSample[c] = previous;

        // Only the block's largest jump is tested, so a channel adds at most one click per block.
        if (jump > clickThreshold)
        {
            clickCount.fetch_add (1, std::memory_order_relaxed);
            // The stored value only grows until startBenchmarkWindow zeroes it.
            if (jump > worstClickDelta.load (std::memory_order_relaxed))
                worstClickDelta.store (jump, std::memory_order_relaxed);
        }
    }

    // jmax keeps channels seeded by a wider earlier block seeded when a narrower block follows.
    clickChannelsSeeded = juce::jmax (clickChannelsSeeded, channelsToWatch);
}

float BlockTimingStatistics::getAverageLoadPercent (double budgetMs) const
{
    if (! (budgetMs > 0.0))
        return 0.0f;

    // The newest written entry is ringIndex - 1; the unsigned arithmetic takes index 0 back to
    // entry 1023.
    const auto newest = ringIndex.load (std::memory_order_relaxed);
    juce::int64 sum = 0;
    int count = 0;

    for (juce::uint32 j = 0; j < (juce::uint32) averageLoadBlocks; ++j)
    {
        const auto ticks = blockTicks[(newest - 1 - j) & timingRingMask].load (std::memory_order_relaxed);
        // Zero entries are skipped, so after a reset the mean covers only the blocks recorded
        // since.
        if (ticks > 0)
        {
            sum += ticks;
            ++count;
        }
    }

    if (count == 0)
        return 0.0f;
    // A 4 ms mean against a 5.333 ms budget returns 75.
    return (float) (ticksToMs (sum) / count * 100.0 / budgetMs);
}

float BlockTimingStatistics::getPeakLoadPercent (double budgetMs) const
{
    if (! (budgetMs > 0.0))
        return 0.0f;

    const auto newest = ringIndex.load (std::memory_order_relaxed);
    juce::int64 largest = 0;

    // Zero entries never raise the maximum, so an empty ring returns 0 below.
    for (juce::uint32 j = 0; j < (juce::uint32) peakLoadBlocks; ++j)
        largest = juce::jmax (largest,
                              blockTicks[(newest - 1 - j) & timingRingMask].load (std::memory_order_relaxed));

    if (largest <= 0)
        return 0.0f;
    return (float) (ticksToMs (largest) * 100.0 / budgetMs);
}

BlockTimingStatistics::TimingStats BlockTimingStatistics::getTimingStats (double budgetMs) const
{
    TimingStats stats;
    stats.budgetMs = budgetMs;

    TickValues values;
    // Covers up to all 1024 entries of the ring, not only the recent ones averaged above.
    const size_t count = collectSorted (blockTicks, 1, values);
    stats.sampleCount = (int) count;
    if (count == 0)
        return stats;

    double sum = 0.0, sumOfSquares = 0.0;
    for (size_t i = 0; i < count; ++i)
    {
        const double ms = ticksToMs (values[i]);
        sum += ms;
        sumOfSquares += ms * ms;
    }

    stats.p50Ms = ticksToMs (values[quantileIndex (count, 0.5)]);
    stats.p95Ms = ticksToMs (values[quantileIndex (count, 0.95)]);
    stats.p99Ms = ticksToMs (values[quantileIndex (count, 0.99)]);
    stats.maxMs = ticksToMs (values[count - 1]);
    stats.meanMs = sum / (double) count;
    // Population variance as E[x²] - mean², floored at 0 because rounding can push it slightly
    // negative.
    stats.stdDevMs = std::sqrt (juce::jmax (0.0, sumOfSquares / (double) count - stats.meanMs * stats.meanMs));

    stats.preDispatchMedianMs = medianMs (preDispatchTicks);
    stats.dispatchMedianMs = medianMs (dispatchTicks);
    // The three medians come from separate rings, so this rest is an estimate, floored at zero.
    stats.restMs = juce::jmax (0.0, stats.p50Ms - stats.preDispatchMedianMs - stats.dispatchMedianMs);
    return stats;
}

BlockTimingStatistics::LoadHistogramSummary BlockTimingStatistics::getLoadHistogramSummary() const
{
    LoadHistogramSummary summary;
    summary.clickCount = clickCount.load (std::memory_order_relaxed);
    summary.worstClickDelta = worstClickDelta.load (std::memory_order_relaxed);

    // One consistent copy of the bins, however the audio thread goes on.
    std::array<juce::uint64, (size_t) loadHistogramBins> bins {};
    juce::uint64 total = 0;
    for (int i = 0; i < loadHistogramBins; ++i)
    {
        bins[(size_t) i] = loadHistogram[i].load (std::memory_order_relaxed);
        total += bins[(size_t) i];
    }

    summary.totalBlocks = total;
    if (total == 0)
        return summary;

    auto firstBinReaching = [&] (double q) {
        // The threshold is truncated: with 10 blocks and q 0.95 it is 9, and the first bin whose
        // running sum reaches 9 is returned as the percent.
        const auto threshold = (juce::uint64) ((double) total * q);
        juce::uint64 running = 0;
        for (int i = 0; i < loadHistogramBins; ++i)
        {
            running += bins[(size_t) i];
            if (running >= threshold)
                return i;
        }
        return loadHistogramBins - 1;
    };

    summary.p50Percent = firstBinReaching (0.5);
    summary.p95Percent = firstBinReaching (0.95);
    summary.p99Percent = firstBinReaching (0.99);

    double sum = 0.0, sumOfSquares = 0.0;
    for (int i = 0; i < loadHistogramBins; ++i)
    {
        const auto binCount = bins[(size_t) i];
        if (binCount == 0)
            continue;

        // Each bin counts at its midpoint, so bin 75 counts as 75.5 percent; maxPercent keeps the
        // index of the highest non-empty bin.
        const double centre = i + 0.5;
        sum += (double) binCount * centre;
        sumOfSquares += (double) binCount * centre * centre;
        summary.maxPercent = i;
        // A load of exactly 100 truncates into bin 100, so it counts here.
        if (i >= 100)
            summary.blocksAtOrOver100 += binCount;
    }

    summary.meanPercent = sum / (double) total;
    summary.stdDevPercent =
        std::sqrt (juce::jmax (0.0, sumOfSquares / (double) total - summary.meanPercent * summary.meanPercent));
    return summary;
}

void BlockTimingStatistics::startBenchmarkWindow()
{
    for (auto& bin : loadHistogram)
        bin.store (0, std::memory_order_relaxed);
    benchmarkBlocks.store (0, std::memory_order_relaxed);
    clickCount.store (0, std::memory_order_relaxed);
    worstClickDelta.store (0.0f, std::memory_order_relaxed);
    totalBlocks.store (0, std::memory_order_relaxed);
    overDeadlineBlocks.store (0, std::memory_order_relaxed);
    over80Blocks.store (0, std::memory_order_relaxed);
    // The detector reseeds its channels on the next block, so no jump is measured against audio
    // from before the window.
    clickDetectorRestart.store (true, std::memory_order_release);
    // This comes last with release ordering, so a block that sees collecting also sees every
    // counter above zeroed.
    benchmarkCollecting.store (true, std::memory_order_release);
}

void BlockTimingStatistics::stopBenchmarkWindow()
{
    // Blocks stop entering the histogram; getLoadHistogramSummary still reports the window that
    // just ended.
    benchmarkCollecting.store (false, std::memory_order_release);
}
} // namespace zq
