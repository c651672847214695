#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <atomic>

namespace zq
{
// The rack's block timing statistics, its benchmark window and the click
// detector that counts with it. Written by the audio thread at the end of
// every block that reaches the channel feeds, only ever in memory that
// exists from construction on: no allocation, no lock, no log. Read on the
// message thread with plain loads and no lock (a reading may mix entries of
// neighbouring blocks).
class BlockTimingStatistics
{
public:
    static constexpr int timingRingSize = 1024;
    static constexpr juce::uint32 timingRingMask = (juce::uint32) timingRingSize - 1;
    static constexpr int loadHistogramBins = 301; // whole percents 0..300, 300 also holds everything above
    static constexpr int clickDetectChannels = 64;
    static constexpr float clickThreshold = 0.5f;
    static constexpr int averageLoadBlocks = 187;
    static constexpr int peakLoadBlocks = 47;

    struct TimingStats
    {
        double p50Ms = 0.0, p95Ms = 0.0, p99Ms = 0.0, maxMs = 0.0, meanMs = 0.0, stdDevMs = 0.0, budgetMs = 0.0;
        int sampleCount = 0;
        double preDispatchMedianMs = 0.0, dispatchMedianMs = 0.0, restMs = 0.0;
    };

    struct LoadHistogramSummary
    {
        juce::uint64 totalBlocks = 0;
        double meanPercent = 0.0, p50Percent = 0.0, p95Percent = 0.0, p99Percent = 0.0, maxPercent = 0.0,
               stdDevPercent = 0.0;
        juce::uint64 blocksAtOrOver100 = 0;
        int clickCount = 0;
        float worstClickDelta = 0.0f;
    };

    // Forgets the block times (a device start); the pre-dispatch and
    // dispatch rings keep their entries across restarts.
    void resetBlockTimes();

    // What the end of every block records: the block's duration, its
    // deadline figures against the block's length at sampleRate and, while a
    // benchmark window runs, its load bin. The pre-dispatch and dispatch
    // times enter their rings only for an instrumented block. Audio thread.
    void recordBlockDuration (juce::int64 elapsedTicks, int numSamples, double sampleRate,
                              juce::int64 preDispatchElapsed, juce::int64 dispatchElapsed, bool instrumented);

    // Watches the final device output for clicks. Audio thread.
    void detectClicks (const juce::AudioBuffer<float>& device, int start, int numSamples);

    // Mean of the recent block times and the largest of the last few, in
    // percent of budgetMs, the prepared block's duration. 0 before any block
    // was recorded. Message thread.
    float getAverageLoadPercent (double budgetMs) const;
    float getPeakLoadPercent (double budgetMs) const;
    // Percentiles over every block time in the ring. Message thread.
    TimingStats getTimingStats (double budgetMs) const;
    // The load distribution of the current (or last) benchmark window.
    LoadHistogramSummary getLoadHistogramSummary() const;
    // Starts a benchmark window: zeroes the histogram, the deadline counters
    // and the click figures, then lets blocks into the histogram.
    void startBenchmarkWindow();
    void stopBenchmarkWindow();

    std::atomic<juce::int64> blockTicks[timingRingSize] {};
    std::atomic<juce::int64> preDispatchTicks[timingRingSize] {};
    std::atomic<juce::int64> dispatchTicks[timingRingSize] {};
    std::atomic<juce::uint32> ringIndex { 0 };
    std::atomic<juce::uint64> totalBlocks { 0 };
    std::atomic<juce::uint64> overDeadlineBlocks { 0 };
    std::atomic<juce::uint64> over80Blocks { 0 };
    std::atomic<bool> benchmarkCollecting { false };
    std::atomic<juce::uint32> loadHistogram[loadHistogramBins] {};
    std::atomic<juce::uint64> benchmarkBlocks { 0 };
    std::atomic<bool> clickDetectEnabled { false };
    std::atomic<int> clickCount { 0 };
    std::atomic<float> worstClickDelta { 0.0f };

private:
    // The click detector's memory, audio thread only: the last output sample
    // of each channel in the previous block, and how many channels hold one
    // that belongs to the current run of the detector.
    float lastSample[clickDetectChannels] {};
    int clickChannelsSeeded = 0;
    bool clickDetectorRunning = false;
    // Set by a new benchmark window: the detector starts afresh.
    std::atomic<bool> clickDetectorRestart { false };
};
} // namespace zq
