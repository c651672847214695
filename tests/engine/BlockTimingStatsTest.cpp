// The rack engine's block statistics: block times fed in as the end of the
// block road records them, and the figures the diagnostics page, the CPU
// display and the benchmark writer read back; the click detector on the final
// device output; and the measurement requests turned into engine flags.

#include "RackTestSupport.h"

#include <cmath>
#include <chrono>
#include <thread>

namespace zq::test
{
namespace
{
juce::int64 ticksForMs (double ms)
{
    return (juce::int64) std::llround (ms * (double) juce::Time::getHighResolutionTicksPerSecond() / 1000.0);
}

double msForTicks (juce::int64 ticks)
{
    return (double) ticks * 1000.0 / (double) juce::Time::getHighResolutionTicksPerSecond();
}

// At 48 kHz and 256 samples a block lasts 5.333 ms.
class BlockTiming : public RackFixture
{
protected:
    void SetUp() override { makeEngine (2, 2, 48000.0, 256); }

    void recordMs (double ms, int numSamples = 256) { engine->recordBlockDuration (ticksForMs (ms), numSamples); }

    // A block whose load lies in the middle of the given whole percent.
    void recordLoad (int percent)
    {
        recordMs ((percent + 0.5) / 100.0 * 256.0 / 48000.0 * 1000.0);
    }

    juce::uint32 bin (int index) const { return engine->blockTiming.loadHistogram[index].load(); }

    double budgetMs() const { return 256.0 / 48000.0 * 1000.0; }
};

TEST_F (BlockTiming, CountsDeadlineMissesAndBlocksAboveEightyPercent)
{
    struct Case
    {
        double ms;
        int numSamples;
        juce::uint64 overDeadline, over80;
        int histogramBin;
    };

    const Case cases[] = {
        { 2.0, 256, 0, 0, 37 },    // 37.5 %
        { 4.2, 256, 0, 0, 78 },    // 78.75 %
        { 4.4, 256, 0, 1, 82 },    // 82.5 %
        { 5.3, 256, 0, 1, 99 },    // 99.4 %: late in the block, not over
        { 6.0, 256, 1, 0, 112 },   // over the deadline counts only there
        { 18.0, 256, 1, 0, 300 },  // 337.5 %: the last bin
        { 2.0, 128, 0, 0, 75 },    // the budget is the block's own length
        { 2.1, 96, 1, 0, 105 },
    };

    for (const auto& c : cases)
    {
        engine->startBenchmarkWindow();
        recordMs (c.ms, c.numSamples);
        EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 1u) << c.ms << " ms";
        EXPECT_EQ (engine->blockTiming.overDeadlineBlocks.load(), c.overDeadline) << c.ms << " ms / " << c.numSamples;
        EXPECT_EQ (engine->blockTiming.over80Blocks.load(), c.over80) << c.ms << " ms / " << c.numSamples;
        EXPECT_EQ (bin (c.histogramBin), 1u) << c.ms << " ms / " << c.numSamples;
        EXPECT_EQ (engine->blockTiming.benchmarkBlocks.load(), 1u);
    }
}

TEST_F (BlockTiming, HistogramClampsOutlandishLoadsAndFillsOnlyWhileCollecting)
{
    recordMs (3.0); // no benchmark window yet
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 1u);
    EXPECT_EQ (engine->blockTiming.benchmarkBlocks.load(), 0u);

    engine->startBenchmarkWindow();
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 0u); // a window restarts the counters
    engine->recordBlockDuration (-500, 256);          // a tick counter that went backwards
    engine->recordBlockDuration ((juce::int64) 1 << 60, 256);
    recordMs (3.5 * budgetMs());
    EXPECT_EQ (bin (0), 1u);
    EXPECT_EQ (bin (300), 2u);
    EXPECT_EQ (engine->blockTiming.benchmarkBlocks.load(), 3u);

    engine->stopBenchmarkWindow();
    recordMs (1.0);
    EXPECT_EQ (engine->blockTiming.benchmarkBlocks.load(), 3u);
    EXPECT_EQ (engine->getLoadHistogramSummary().totalBlocks, 3u);
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 4u);

    // Without a sample rate the block still enters the ring but is not counted.
    engine->sampleRate = 0.0;
    const auto ring = engine->blockTiming.ringIndex.load();
    recordMs (1.0);
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), ring + 1);
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 4u);
}

TEST_F (BlockTiming, PercentilesOfKnownBlockTimes)
{
    struct Case
    {
        const char* name;
        std::vector<double> ms;
        double p50, p95, p99, max, mean;
    };

    std::vector<double> oneToHundred;
    for (int i = 100; i >= 1; --i) // recorded out of order
        oneToHundred.push_back (i);

    const Case cases[] = {
        // (m - 1) * q to the nearest index, halves away from zero: 1.5 -> 2.
        { "FourBlocks", { 4, 1, 3, 2 }, 3, 4, 4, 4, 2.5 },
        { "OneToHundred", oneToHundred, 51, 95, 99, 100, 50.5 },
        { "OneBlock", { 2.5 }, 2.5, 2.5, 2.5, 2.5, 2.5 },
        { "ZeroEntriesAreNoBlocks", { 0, 0, 1, 0, 2 }, 2, 2, 2, 2, 1.5 },
    };

    for (const auto& c : cases)
    {
        makeEngine (2, 2, 48000.0, 256);
        for (double ms : c.ms)
            recordMs (ms);

        const auto stats = engine->getTimingStats();
        int counted = 0;
        double sumOfSquares = 0.0;
        for (double ms : c.ms)
            if (ms > 0)
            {
                ++counted;
                sumOfSquares += ms * ms;
            }

        EXPECT_EQ (stats.sampleCount, counted) << c.name;
        EXPECT_NEAR (stats.p50Ms, c.p50, 1e-9) << c.name;
        EXPECT_NEAR (stats.p95Ms, c.p95, 1e-9) << c.name;
        EXPECT_NEAR (stats.p99Ms, c.p99, 1e-9) << c.name;
        EXPECT_NEAR (stats.maxMs, c.max, 1e-9) << c.name;
        EXPECT_NEAR (stats.meanMs, c.mean, 1e-9) << c.name;
        EXPECT_NEAR (stats.stdDevMs, std::sqrt (sumOfSquares / counted - c.mean * c.mean), 1e-6) << c.name;
        EXPECT_NEAR (stats.budgetMs, budgetMs(), 1e-9) << c.name;
        EXPECT_EQ (stats.preDispatchMedianMs, 0.0) << c.name;
        EXPECT_NEAR (stats.restMs, c.p50, 1e-9) << c.name;
    }
}

TEST_F (BlockTiming, RingKeepsTheLast1024BlocksAndWrapsItsIndex)
{
    for (int i = 1; i <= 1500; ++i)
        engine->recordBlockDuration (i * 10, 256);

    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 1500u);
    const auto stats = engine->getTimingStats();
    EXPECT_EQ (stats.sampleCount, 1024);
    EXPECT_NEAR (stats.maxMs, msForTicks (15000), 1e-9);
    EXPECT_NEAR (stats.p50Ms, msForTicks ((477 + 512) * 10), 1e-9); // oldest kept: block 477

    // The index is a wrapping 32-bit count: the entry after the last goes to 0.
    engine->blockTiming.ringIndex = 0xFFFFFFFFu;
    engine->recordBlockDuration (777, 256);
    engine->recordBlockDuration (778, 256);
    EXPECT_EQ (engine->blockTiming.blockTicks[1023].load(), 777);
    EXPECT_EQ (engine->blockTiming.blockTicks[0].load(), 778);
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 1u);
}

TEST_F (BlockTiming, AverageAndPeakLoadLookAtTheMostRecentBlocks)
{
    EXPECT_EQ (engine->getAverageLoadPercent(), 0.0f);
    EXPECT_EQ (engine->getPeakLoadPercent(), 0.0f);
    const auto empty = engine->getTimingStats();
    EXPECT_EQ (empty.sampleCount, 0);
    EXPECT_EQ (empty.p50Ms + empty.maxMs + empty.meanMs + empty.restMs, 0.0);
    EXPECT_NEAR (empty.budgetMs, budgetMs(), 1e-9);

    // 187 recent blocks make the average; one more back no longer counts.
    recordMs (5.0);
    for (int i = 0; i < 187; ++i)
        recordMs (1.0);
    EXPECT_NEAR (engine->getAverageLoadPercent(), 18.75f, 1e-3f);
    EXPECT_NEAR (engine->getPeakLoadPercent(), 18.75f, 1e-3f);

    // 47 recent blocks make the peak.
    recordMs (4.0);
    for (int i = 0; i < 46; ++i)
        recordMs (1.0);
    EXPECT_NEAR (engine->getPeakLoadPercent(), 75.0f, 1e-3f);
    recordMs (1.0);
    EXPECT_NEAR (engine->getPeakLoadPercent(), 18.75f, 1e-3f);

    // The budget is the prepared block size, whatever length the blocks had.
    recordMs (2.0, 64);
    EXPECT_NEAR (engine->getPeakLoadPercent(), 37.5f, 1e-3f);

    // Only the entries written since the start: zeros do not pull the mean.
    makeEngine (2, 2, 48000.0, 256);
    recordMs (2.0);
    recordMs (4.0);
    EXPECT_NEAR (engine->getAverageLoadPercent(), 56.25f, 1e-3f);

    engine->blockSize = 0;
    EXPECT_EQ (engine->getAverageLoadPercent(), 0.0f);
    EXPECT_EQ (engine->getPeakLoadPercent(), 0.0f);
    EXPECT_EQ (engine->getTimingStats().budgetMs, 0.0);
}

TEST_F (BlockTiming, PhaseMediansComeFromInstrumentedBlocksOnly)
{
    engine->recordBlockDuration (ticksForMs (5), 256, ticksForMs (1), ticksForMs (2), true);
    engine->recordBlockDuration (ticksForMs (6), 256, ticksForMs (3), ticksForMs (4), true);
    engine->recordBlockDuration (ticksForMs (7), 256, ticksForMs (2), ticksForMs (2), true);
    engine->recordBlockDuration (ticksForMs (6), 256, ticksForMs (9), ticksForMs (9), false);

    EXPECT_EQ (engine->blockTiming.preDispatchTicks[3].load(), 0); // left as it was
    auto stats = engine->getTimingStats();
    EXPECT_NEAR (stats.p50Ms, 6.0, 1e-9);             // 5, 6, 6, 7: index round(1.5) = 2
    EXPECT_NEAR (stats.preDispatchMedianMs, 2.0, 1e-9); // 1, 2, 3: element 3 / 2
    EXPECT_NEAR (stats.dispatchMedianMs, 2.0, 1e-9);    // 2, 2, 4
    EXPECT_NEAR (stats.restMs, 2.0, 1e-9);

    // Two entries: the upper one of the pair; and the rest never goes below 0.
    makeEngine (2, 2, 48000.0, 256);
    engine->recordBlockDuration (ticksForMs (3), 256, ticksForMs (2), ticksForMs (4), true);
    engine->recordBlockDuration (ticksForMs (3), 256, ticksForMs (1), ticksForMs (1), true);
    stats = engine->getTimingStats();
    EXPECT_NEAR (stats.preDispatchMedianMs, 2.0, 1e-9);
    EXPECT_NEAR (stats.dispatchMedianMs, 4.0, 1e-9);
    EXPECT_EQ (stats.restMs, 0.0);
}

TEST_F (BlockTiming, HistogramSummaryOfAKnownWindow)
{
    engine->startBenchmarkWindow();
    for (int i = 0; i < 3; ++i)
        recordLoad (10);
    for (int i = 0; i < 5; ++i)
        recordLoad (50);
    for (int i = 0; i < 2; ++i)
        recordLoad (120);
    engine->stopBenchmarkWindow();

    auto summary = engine->getLoadHistogramSummary();
    EXPECT_EQ (summary.totalBlocks, 10u);
    EXPECT_EQ (summary.p50Percent, 50.0); // running sum reaches 5 at bin 50
    EXPECT_EQ (summary.p95Percent, 120.0); // 9.5 -> 9
    EXPECT_EQ (summary.p99Percent, 120.0);
    EXPECT_EQ (summary.maxPercent, 120.0);
    const double mean = (3 * 10.5 + 5 * 50.5 + 2 * 120.5) / 10.0;
    EXPECT_NEAR (summary.meanPercent, mean, 1e-9);
    EXPECT_NEAR (summary.stdDevPercent,
                 std::sqrt ((3 * 10.5 * 10.5 + 5 * 50.5 * 50.5 + 2 * 120.5 * 120.5) / 10.0 - mean * mean), 1e-9);
    EXPECT_EQ (summary.blocksAtOrOver100, 2u);

    // One block: every percentile truncates its threshold to 0 and says 0.
    engine->startBenchmarkWindow();
    recordLoad (70);
    summary = engine->getLoadHistogramSummary();
    EXPECT_EQ (summary.totalBlocks, 1u);
    EXPECT_EQ (summary.p50Percent + summary.p95Percent + summary.p99Percent, 0.0);
    EXPECT_EQ (summary.maxPercent, 70.0);
    EXPECT_NEAR (summary.meanPercent, 70.5, 1e-9);
    EXPECT_NEAR (summary.stdDevPercent, 0.0, 1e-6);

    // An empty window: nothing but the click figures.
    engine->startBenchmarkWindow();
    engine->blockTiming.clickCount = 3;
    engine->blockTiming.worstClickDelta = 0.75f;
    summary = engine->getLoadHistogramSummary();
    EXPECT_EQ (summary.totalBlocks, 0u);
    EXPECT_EQ (summary.meanPercent + summary.maxPercent + summary.stdDevPercent, 0.0);
    EXPECT_EQ (summary.clickCount, 3);
    EXPECT_EQ (summary.worstClickDelta, 0.75f);

    // A new window forgets the clicks too.
    engine->startBenchmarkWindow();
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 0);
    EXPECT_EQ (engine->blockTiming.worstClickDelta.load(), 0.0f);
}

//==============================================================================
// The block road records what it did.

TEST_F (BlockTiming, BlocksThatReachTheChannelsAreRecorded)
{
    runBlock (256); // no channels: nothing to record
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 0u);
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 0u);

    engine->addChannel (2);
    for (int i = 0; i < 5; ++i)
        runBlock (256);
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 5u);
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ (engine->blockTiming.preDispatchTicks[i].load() + engine->blockTiming.dispatchTicks[i].load(), 0)
            << "not instrumented";

    // The phases of an instrumented block lie inside the block.
    engine->instrumentationEnabled = true;
    for (int i = 0; i < 5; ++i)
        runBlock (256);
    for (int i = 5; i < 10; ++i)
    {
        const auto pre = engine->blockTiming.preDispatchTicks[i].load();
        const auto dispatch = engine->blockTiming.dispatchTicks[i].load();
        EXPECT_GE (pre, 0);
        EXPECT_GE (dispatch, 0);
        EXPECT_LE (pre + dispatch, engine->blockTiming.blockTicks[i].load());
    }

    // A block that finds the engine lock taken is silent and leaves no entry.
    // A block that waited for the lock instead would wait until the holder
    // gives up, and leave an entry.
    std::atomic<bool> held { false }, release { false };
    std::thread holder ([&] {
        const juce::ScopedLock sl (engine->getCallbackLock());
        held = true;
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds (10);
        while (! release && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::yield();
    });
    while (! held)
        std::this_thread::yield();
    runBlock (256);
    release = true;
    holder.join();
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 10u);

    // A device start forgets the block times but not the counters.
    engine->prepareToPlay (48000.0, 256);
    EXPECT_EQ (engine->blockTiming.ringIndex.load(), 0u);
    EXPECT_EQ (engine->getTimingStats().sampleCount, 0);
    EXPECT_EQ (engine->blockTiming.totalBlocks.load(), 10u);
}

//==============================================================================
// The click detector on the final device output.

struct ClickCase
{
    const char* name;
    SignalFn signal;
    int expectedClicks;
    float expectedWorst; // < 0: not checked beyond being above the threshold
};

float sineAt (double amplitude, juce::int64 sample)
{
    return (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * 1000.0 * (double) sample / 48000.0));
}

class ClickDetector : public RackFixture, public ::testing::WithParamInterface<ClickCase> {};

TEST_P (ClickDetector, FindsTheStepsAndNothingElse)
{
    const auto& c = GetParam();
    makeEngine (2, 2, 48000.0, 256);
    engine->addChannel (2);
    engine->blockTiming.clickDetectEnabled = true;

    for (int block = 0; block < 4; ++block)
        runBlock (256, c.signal);

    EXPECT_EQ (engine->blockTiming.clickCount.load(), c.expectedClicks);
    if (c.expectedClicks == 0)
        EXPECT_EQ (engine->blockTiming.worstClickDelta.load(), 0.0f);
    else if (c.expectedWorst >= 0.0f)
        EXPECT_EQ (engine->blockTiming.worstClickDelta.load(), c.expectedWorst);
    else
        EXPECT_GT (engine->blockTiming.worstClickDelta.load(), 0.5f);
}

INSTANTIATE_TEST_SUITE_P (Cases, ClickDetector,
    ::testing::Values (
        ClickCase { "Silence", [] (int, juce::int64) { return 0.0f; }, 0, 0 },
        ClickCase { "LoudSine", [] (int, juce::int64 i) { return sineAt (0.9, i); }, 0, 0 },
        ClickCase { "StepInsideABlock", [] (int ch, juce::int64 i) { return ch == 0 && i >= 300 ? 0.6f : 0.0f; }, 1, 0.6f },
        ClickCase { "StepOfExactlyHalf", [] (int ch, juce::int64 i) { return ch == 0 && i >= 300 ? 0.5f : 0.0f; }, 0, 0 },
        ClickCase { "StepOnTheBlockBoundary", [] (int, juce::int64 i) { return i >= 512 ? -0.7f : 0.0f; }, 2, 0.7f },
        ClickCase { "UpAndDownInOneBlockCountsOnce",
                    [] (int ch, juce::int64 i) { return ch == 1 && i >= 600 && i < 610 ? 0.8f : 0.0f; }, 1, 0.8f },
        ClickCase { "StepOnASine",
                    [] (int ch, juce::int64 i) { return sineAt (0.3, i) + (ch == 1 && i >= 777 ? 0.6f : 0.0f); }, 1, -1 },
        ClickCase { "TheLargestStepIsTheWorst",
                    [] (int ch, juce::int64 i) {
                        return ch == 0 ? (i >= 100 ? 0.55f : 0.0f) : (i >= 900 ? 0.9f : 0.0f);
                    }, 2, 0.9f }),
    [] (const auto& info) { return std::string (info.param.name); });

class ClickDetectorRun : public RackFixture
{
protected:
    void SetUp() override
    {
        makeEngine (2, 2, 48000.0, 256);
        engine->addChannel (2);
    }

    void run (int blocks, float level)
    {
        for (int b = 0; b < blocks; ++b)
            runBlock (256, [level] (int, juce::int64) { return level; });
    }
};

TEST_F (ClickDetectorRun, SwitchingOnMeasuresFromTheFirstBlockNotFromLongAgo)
{
    engine->blockTiming.clickDetectEnabled = true;
    run (2, 0.0f);
    engine->blockTiming.clickDetectEnabled = false;
    run (3, 0.8f); // the level changed while nobody watched
    engine->blockTiming.clickDetectEnabled = true;
    run (3, 0.8f);
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 0);

    run (1, 0.0f); // a real step after that still counts, on both channels
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 2);
}

TEST_F (ClickDetectorRun, ABenchmarkWindowStartsFromItsOwnFirstBlock)
{
    engine->blockTiming.clickDetectEnabled = true;
    run (2, 0.0f);
    engine->startBenchmarkWindow();
    run (2, 0.8f);
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 0);

    // Without a new window the same jump across blocks is a click.
    run (2, 0.0f);
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 2);
}

TEST_F (ClickDetectorRun, WatchesTheOutputAfterTheLostDeviceClear)
{
    engine->blockTiming.clickDetectEnabled = true;
    engine->deviceLost = true;
    for (int b = 0; b < 3; ++b)
        runBlock (256, [] (int, juce::int64 i) { return (i / 50) % 2 == 0 ? 0.9f : -0.9f; });
    EXPECT_EQ (engine->blockTiming.clickCount.load(), 0);
}

//==============================================================================
// The views stamp requests; the main component's timer turns them into flags.

TEST (MeasurementFlags, RequestsLastHalfASecond)
{
    struct Case
    {
        const char* name;
        juce::uint32 slotStamp, instrumentationStamp, now;
        bool slotTiming, instrumentation;
    };

    const Case cases[] = {
        { "NothingEverAsked", 0, 0, 123456, true, false },
        { "FreshRequests", 1000, 1000, 1499, true, true },
        { "StaleRequests", 1000, 1000, 1500, false, false },
        { "OnlySlotTimingAsked", 1000, 0, 1200, true, false },
        { "OnlyInstrumentationFresh", 100, 1000, 1200, false, true },
        { "AcrossTheCounterWrap", 0xFFFFFF00u, 0xFFFFFF00u, 0x10u, true, true },
        { "StampFromTheFuture", 5000, 5000, 4999, false, false },
    };

    juce::ScopedJuceInitialiser_GUI gui;
    juce::AudioPluginFormatManager formats;
    RackEngine engine (formats);

    for (const auto& c : cases)
    {
        engine.slotTimingEnabled = ! c.slotTiming;
        engine.instrumentationEnabled = ! c.instrumentation;
        engine.slotTimingRequestMs = c.slotStamp;
        engine.instrumentationRequestMs = c.instrumentationStamp;
        engine.updateMeasurementFlags (c.now);
        EXPECT_EQ (engine.slotTimingEnabled.load(), c.slotTiming) << c.name;
        EXPECT_EQ (engine.instrumentationEnabled.load(), c.instrumentation) << c.name;
    }
}
} // namespace
} // namespace zq::test
