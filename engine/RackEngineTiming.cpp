/*
 * Links the engine's timing state to blockTiming. Each load query first derives the block budget
 * from blockSize and sampleRate, so load percentages are measured against the time one block may
 * take. recordBlock turns raw tick stamps into three spans (the whole block, the part before
 * dispatch, and dispatch) and then runs click detection on the device buffer. resetBlockTiming
 * also clears the smoothed per-channel task costs, so the dispatcher uses the pool again until it
 * has measured new costs. updateMeasurementFlags turns timestamped requests into the enabled flags
 * that the timing paths read.
 */
#include "engine/RackEngine.h"

#include "engine/ChannelGraph.h"
#include "engine/ChannelMuteProcessor.h"
#include "engine/CpuTopology.h"
#include "engine/EngineEditLock.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"
#include "engine/WorkerPoolLogReporter.h"
#include "platform/FastTicks.h"
#include "services/EntryProblemLog.h"

#include <utility>

namespace zq
{
//==============================================================================
// The measuring side of the block road: the block timing statistics and the
// click detector (kept by blockTiming), and the test signal. Recording runs
// on the audio thread under the engine lock and only ever touches memory
// that exists from construction on: no allocation, no lock, no log.

void RackEngine::resetBlockTiming()
{
    // These are the smoothed costs that foldTaskCosts updates and orderTasksLongestFirst sorts by.
    // Starting again from zero avoids ordering by readings from an older setup.
    for (auto& cost : taskCostMs)
        cost.store (0.0f);
    // While this is false, isWorthThePool answers true, so the pool is used until a block has
    // measured the costs again.
    taskCostsKnown = false;

    blockTiming.resetBlockTimes();
}

void RackEngine::writeTestSignal (int numSamples, int inputs)
{
    const auto kind = testSignal.load (std::memory_order_relaxed);
    if (kind == TestSignalGenerator::off || inputCopy.getNumChannels() < 1)
        return;

    // The generator writes only the first input channel, using the current sample rate. The loop
    // below copies that channel into the rest, so the signal is computed once per block.
    testSignalGenerator.generate (kind, inputCopy.getWritePointer (0), numSamples, sampleRate);

    // Every input the device has carries the same signal.
    for (int ch = 1; ch < inputs; ++ch)
        inputCopy.copyFrom (ch, 0, inputCopy, 0, 0, numSamples);
}

void RackEngine::recordBlock (const juce::AudioBuffer<float>& device, int start, int numSamples,
                              juce::int64 startTicks, juce::int64 preDispatch, juce::int64 postDispatch,
                              bool instrumented)
{
    // All stamps come from the same clock. For example, start 1000, pre-dispatch 1200,
    // post-dispatch 1800 and end 2000 give a block of 1000, a pre-dispatch span of 200 and a
    // dispatch span of 600.
    const auto elapsed = juce::Time::getHighResolutionTicks() - startTicks;
    recordBlockDuration (elapsed, numSamples, preDispatch - startTicks, postDispatch - preDispatch, instrumented);
    blockTiming.detectClicks (device, start, numSamples);
}

void RackEngine::recordBlockDuration (juce::int64 elapsedTicks, int numSamples, juce::int64 preDispatchElapsed,
                                      juce::int64 dispatchElapsed, bool instrumented)
{
    blockTiming.recordBlockDuration (elapsedTicks, numSamples, sampleRate, preDispatchElapsed, dispatchElapsed,
                                     instrumented);
}

// For example, 512 samples at 48000 Hz give 10.67 ms. The negated test also returns 0 for a NaN
// rate, and a zero budget keeps the percentages from dividing by an unusable value.
double RackEngine::getBudgetMs() const
{
    if (! (sampleRate > 0.0) || blockSize <= 0)
        return 0.0;
    return (double) blockSize / sampleRate * 1000.0;
}

float RackEngine::getAverageLoadPercent() const
{
    return blockTiming.getAverageLoadPercent (getBudgetMs());
}

float RackEngine::getPeakLoadPercent() const
{
    return blockTiming.getPeakLoadPercent (getBudgetMs());
}

RackEngine::TimingStats RackEngine::getTimingStats() const
{
    return blockTiming.getTimingStats (getBudgetMs());
}

RackEngine::LoadHistogramSummary RackEngine::getLoadHistogramSummary() const
{
    return blockTiming.getLoadHistogramSummary();
}

void RackEngine::startBenchmarkWindow()
{
    blockTiming.startBenchmarkWindow();
}

void RackEngine::stopBenchmarkWindow()
{
    blockTiming.stopBenchmarkWindow();
}

void RackEngine::updateMeasurementFlags (juce::uint32 nowMs)
{
    // Unsigned differences: the millisecond counter wraps after 49 days.
    const auto slotRequest = slotTimingRequestMs.load (std::memory_order_relaxed);
    // A zero request leaves slot timing on, and the instrumentation flag below is off in that
    // case. For example, a request at 4294967000 read at 200 gives 496 across the wrap.
    slotTimingEnabled.store (slotRequest == 0 || nowMs - slotRequest < measurementRequestLifetimeMs,
                             std::memory_order_relaxed);

    const auto instrumentationRequest = instrumentationRequestMs.load (std::memory_order_relaxed);
    instrumentationEnabled.store (instrumentationRequest != 0
                                      && nowMs - instrumentationRequest < measurementRequestLifetimeMs,
                                  std::memory_order_relaxed);

    // The pool gets the current state on every call, so it stops instrumenting by itself once a
    // request expires.
    if (workerPool != nullptr)
        workerPool->setInstrumentationEnabled (instrumentationEnabled.load (std::memory_order_relaxed));
}
} // namespace zq
