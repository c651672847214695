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

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zq
{
namespace
{
double millisecondsPerFastTick()
{
    static const double value = 1000.0 / platform::FastTicks::ticksPerSecond();
    return value;
}
} // namespace

RackEngine::RackEngine (juce::AudioPluginFormatManager& manager, Dispatch dispatch)
    : InternalProcessor (createBusesProperties()),
      formatManager (&manager)
{
    for (auto& cost : taskCostMs)
        cost.store (0.0f);

    setPlayHead (&tempoPlayHead);

    // The channel tasks and slots are timed with the fast tick counter; its
    // rate is measured once, here rather than on the audio thread.
    millisecondsPerFastTick();

    if (dispatch == Dispatch::workerPool)
        startWorkerPool();

    channelTasks.reserve ((size_t) maxTimedChannels);
}

void RackEngine::startWorkerPool()
{
    const auto choice = CpuTopology::chooseCores (CpuTopology::getOrderedCores(), juce::SystemStats::getNumCpus());
    audioCore = choice.audioCore;
    audioCoreMask = choice.audioCoreMask;
    workerPool = std::make_unique<WorkerPool> (choice.workerCores, WorkerPoolLogReporter::instance());
    juce::Logger::writeToLog (CpuTopology::describeWorkerPoolStart (choice, CpuTopology::isHybrid()));
}

RackEngine::~RackEngine()
{
    const juce::ScopedLock sl (getCallbackLock());

    for (auto& channel : channels)
        channel.reset();
    channels.clear();

    cachedCosts.clear();
    orderedTasks.clear();
    lptOrder.clear();
    channelTasks.clear();
    midiBuffers.clear();
    workerPool.reset(); // its threads stop and are joined here
    outputCopies.clear();
    workBuffers.clear();
    inputCopy.setSize (0, 0);
}

juce::AudioProcessor::BusesProperties RackEngine::createBusesProperties()
{
    return BusesProperties()
        .withInput ("Main", juce::AudioChannelSet::discreteChannels (deviceBusChannels), true)
        .withOutput ("Main", juce::AudioChannelSet::discreteChannels (deviceBusChannels), true);
}

const juce::String RackEngine::getName() const
{
    return "ZQ Rack Engine";
}

//==============================================================================
// Device start and stop. Both take the engine lock: the dummy driver may be
// inside processBlock on its own thread while the device comes or goes.

void RackEngine::prepareToPlay (double newSampleRate, int newBlockSize)
{
    const int ins = juce::jmax (2, numPhysicalInputs);
    const int outs = juce::jmax (2, numPhysicalOutputs);
    size_t channelCount = 0;

    {
        const juce::ScopedLock sl (getCallbackLock());
        sampleRate = newSampleRate;
        blockSize = newBlockSize;
        setPlayConfigDetails (ins, outs, newSampleRate, newBlockSize);

        const int copyChannels = juce::jmax (deviceBusChannels, ins, outs);
        const int copySamples = juce::jmax (0, newBlockSize);
        if (inputCopy.getNumSamples() != copySamples || inputCopy.getNumChannels() != copyChannels)
            inputCopy.setSize (copyChannels, copySamples);
        inputCopy.clear();

        rebuildChannelResources (channels.size(), newBlockSize);

        for (auto& channel : channels)
            if (channel != nullptr && channel->graph != nullptr)
                prepareChannelGraph (*channel);

        resetBlockTiming();
        channelCount = channels.size();
    }

    juce::Logger::writeToLog ("RackEngine::prepareToPlay sr=" + juce::String (newSampleRate)
                              + " block=" + juce::String (newBlockSize) + " ins=" + juce::String (ins)
                              + " outs=" + juce::String (outs) + " rackChannels=" + juce::String ((int) channelCount));
}

void RackEngine::releaseResources()
{
    const juce::ScopedLock sl (getCallbackLock());

    for (auto& channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            channel->graph->releaseResources();

    inputCopy.setSize (0, 0);
    for (auto& buffer : workBuffers)
        buffer.setSize (0, 0);
    for (auto& buffer : outputCopies)
        buffer.setSize (0, 0);
}

void RackEngine::prepareChannelGraph (RackChannel& channel)
{
    // A plug-in that reports a new latency or layout while it is prepared
    // has not been edited.
    const PluginEditWatch::ScopedHostCall hostCall (editWatch);
    auto& graph = *channel.graph;
    graph.setPlayHead (&tempoPlayHead);
    graph.setRateAndBufferSizeDetails (sampleRate, blockSize);
    graph.prepareToPlay (sampleRate, blockSize);
    if (nanInfDetection != nullptr)
        graph.nanInfSwitch = nanInfDetection;
    graph.slotTimingSwitch = &slotTimingEnabled;
}

void RackEngine::setNanInfDetectionFlag (const std::atomic<bool>* flag)
{
    const juce::ScopedLock sl (getCallbackLock());
    nanInfDetection = flag;
    for (auto& channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            channel->graph->nanInfSwitch = flag;
}

void RackEngine::rebuildChannelResources (size_t count, int newBlockSize)
{
    workBuffers.resize (count);
    outputCopies.resize (count);
    midiBuffers.resize (count);
    channelTasks.resize (count);
    lptOrder.resize (count, 0);
    orderedTasks.resize (count);
    cachedCosts.resize (count, 0.0f);
    sidechainChannelsDirty.assign (count, 1);
    cachedTaskCount = -1;
    taskCostsKnown = false;

    const int capacity = juce::jmax (256, 2 * newBlockSize);

    for (size_t c = 0; c < count; ++c)
    {
        if (c >= channels.size() || channels[c] == nullptr)
            continue;

        const int width = channels[c]->numChannels;
        workBuffers[c].setSize (width + ChannelGraph::sidechainChannels, capacity, false, false, true);
        workBuffers[c].clear();
        outputCopies[c].setSize (width, capacity, false, false, true);
        outputCopies[c].clear();
        midiBuffers[c].ensureSize ((size_t) midiBytesPerChannel);
        midiBuffers[c].clear();
        channelTasks[c] = [this, c] { runChannelTask (c); };
    }
}

//==============================================================================
// The block road.

void RackEngine::processBlock (juce::AudioBuffer<double>& buffer, juce::MidiBuffer&)
{
    buffer.clear();
}

void RackEngine::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    const int total = buffer.getNumSamples();
    if (total <= 0)
        return;

    // Only the dummy driver can find the lock taken (by a structural change on
    // the message thread); the rack player already holds it.
    const juce::ScopedTryLock sl (getCallbackLock());
    if (! sl.isLocked())
    {
        buffer.clear();
        return;
    }
    blocksBegun.fetch_add (1, std::memory_order_release);
    if (channels.empty())
    {
        buffer.clear();
        return;
    }

    // The device may hand over a longer block than it announced (JACK changes
    // its period without a new start): work through it in chunks that fit the
    // buffers sized for the announced block.
    const int capacity = inputCopy.getNumSamples();
    if (capacity < 1)
    {
        buffer.clear();
        return;
    }

    for (int start = 0; start < total; start += capacity)
        processChunk (buffer, midi, start, juce::jmin (capacity, total - start));
}

void RackEngine::processChunk (juce::AudioBuffer<float>& device, juce::MidiBuffer& midi, int start, int numSamples)
{
    const auto startTicks = juce::Time::getHighResolutionTicks();
    const bool instrumented = instrumentationEnabled.load (std::memory_order_relaxed);
    const int inputs = juce::jmin (inputCopy.getNumChannels(), device.getNumChannels());

    copyDeviceInputs (device, start, numSamples, inputs);
    writeTestSignal (numSamples, inputs);

    // From here on the device buffer is the output sum.
    device.clear (start, numSamples);

    if (workerPool == nullptr && ! outputTapInUse.load (std::memory_order_relaxed))
    {
        const auto preDispatch = instrumented ? juce::Time::getHighResolutionTicks() : 0;
        runChannelsInOnePass (device, midi, start, numSamples, inputs);
        const auto postDispatch = instrumented ? juce::Time::getHighResolutionTicks() : 0;
        foldTaskCosts();
        finishChunk (device, start, numSamples, startTicks, preDispatch, postDispatch, instrumented);
        return;
    }

    for (size_t c = 0; c < channels.size(); ++c)
        feedChannel (c, midi, start, numSamples, inputs);

    const auto preDispatch = instrumented ? juce::Time::getHighResolutionTicks() : 0;
    dispatchChannelTasks();
    const auto postDispatch = instrumented ? juce::Time::getHighResolutionTicks() : 0;
    foldTaskCosts();

    for (size_t c = 0; c < channels.size(); ++c)
        mixChannel (c, device, start, numSamples);

    finishChunk (device, start, numSamples, startTicks, preDispatch, postDispatch, instrumented);
}

void RackEngine::finishChunk (juce::AudioBuffer<float>& device, int start, int numSamples, juce::int64 startTicks,
                              juce::int64 preDispatch, juce::int64 postDispatch, bool instrumented)
{
    if (deviceLost.load (std::memory_order_relaxed))
        device.clear (start, numSamples);

    recordBlock (device, start, numSamples, startTicks, preDispatch, postDispatch, instrumented);
}

// With every channel on the audio thread, in list order, each channel is fed,
// run and mixed in one pass: its buffers and records are still in the cache
// when it is mixed, where three passes over all channels would fetch them
// three times. Only while no route reads another channel's output: such a
// route must read the previous block's output, which this pass would already
// have replaced. The device outputs are summed in the same channel order.
void RackEngine::runChannelsInOnePass (juce::AudioBuffer<float>& device, const juce::MidiBuffer& midi, int start,
                                       int numSamples, int inputs)
{
    lastBlockOrdered = false;
    for (size_t c = 0; c < channels.size(); ++c)
    {
        feedChannel (c, midi, start, numSamples, inputs);
        if (c < channelTasks.size() && channelTasks[c])
            runChannelTask (c);
        mixChannel (c, device, start, numSamples);
    }
    taskCostsKnown = true;
}

void RackEngine::copyDeviceInputs (const juce::AudioBuffer<float>& device, int start, int numSamples, int inputs)
{
    for (int ch = 0; ch < inputs; ++ch)
        inputCopy.copyFrom (ch, 0, device, ch, start, numSamples);
}

bool RackEngine::isProcessable (size_t index) const
{
    return index < channels.size() && channels[index] != nullptr && channels[index]->graph != nullptr
           && index < workBuffers.size();
}

void RackEngine::feedChannel (size_t index, const juce::MidiBuffer& midi, int start, int numSamples, int inputs)
{
    if (! isProcessable (index) || workBuffers[index].getNumChannels() == 0)
        return;

    const auto& channel = *channels[index];
    auto& work = workBuffers[index];
    const int width = channel.numChannels;

    // Sized for twice the prepared block on the message thread: only the
    // length changes here, never the memory. A new length lays the channels
    // out anew in that memory, so whatever lies under them is unknown.
    auto& sidechainsDirty = sidechainChannelsDirty[index];
    if (work.getNumSamples() != numSamples)
    {
        work.setSize (work.getNumChannels(), numSamples, false, false, true);
        sidechainsDirty = 1;
    }

    int copied = 0;
    if (channel.firstInputCh >= 0)
    {
        copied = juce::jlimit (0, width, inputs - channel.firstInputCh);
        for (int j = 0; j < copied; ++j)
            work.copyFrom (j, 0, inputCopy, channel.firstInputCh + j, 0, numSamples);
    }

    for (int ch = copied; ch < width; ++ch)
        work.clear (ch, 0, numSamples);

    // Only the routes below write into the sidechain channels: they are
    // cleared when a route wrote there since the last clearing (or the
    // layout changed), so a channel without routes does not clear ten
    // channels every block.
    if (sidechainsDirty != 0)
    {
        for (int ch = width; ch < work.getNumChannels(); ++ch)
            work.clear (ch, 0, numSamples);
        sidechainsDirty = 0;
    }

    if (feedSidechains (channel, work, numSamples, inputs))
        sidechainsDirty = 1;

    if (index < midiBuffers.size())
    {
        auto& channelMidi = midiBuffers[index];
        channelMidi.clear();
        if (channel.hasMidiPlugin)
            channelMidi.addEvents (midi, start, numSamples, -start);
    }
}

bool RackEngine::feedSidechains (const RackChannel& channel, juce::AudioBuffer<float>& work, int numSamples, int inputs)
{
    const int width = channel.numChannels;
    const int channelCount = (int) channels.size();
    bool wrote = false;

    for (int s = 0; s < RackChannel::numSlots; ++s)
    {
        const auto& slot = channel.slots[(size_t) s];
        if (slot.scSource < 0 || slot.scSource >= channelCount || channels[(size_t) slot.scSource] == nullptr)
            continue;

        const auto& source = *channels[(size_t) slot.scSource];
        const juce::AudioBuffer<float>* from = nullptr;
        int first = 0;
        int available = 0;

        if (slot.scTap == RackChannel::tapInput)
        {
            // This block's physical inputs of the source channel.
            if (source.firstInputCh < 0)
                continue;
            from = &inputCopy;
            first = source.firstInputCh;
            available = inputs;
        }
        else
        {
            // The source's output of the previous block, so any routing,
            // even a loop, is fed without waiting for another channel.
            if ((size_t) slot.scSource >= outputCopies.size())
                continue;
            from = &outputCopies[(size_t) slot.scSource];
            available = from->getNumChannels();
        }

        if (from->getNumChannels() == 0 || from->getNumSamples() == 0)
            continue;

        const int dest = width + ChannelGraph::sidechainChannelsPerSlot * s;
        const int length = juce::jmin (from->getNumSamples(), numSamples);

        if (source.numChannels == 1)
        {
            if (first < available)
            {
                work.copyFrom (dest, 0, *from, first, 0, length);
                work.copyFrom (dest + 1, 0, *from, first, 0, length);
                wrote = true;
            }
        }
        else
        {
            for (int j = 0; j < juce::jmin (source.numChannels, ChannelGraph::sidechainChannelsPerSlot); ++j)
            {
                if (first + j < available)
                {
                    work.copyFrom (dest + j, 0, *from, first + j, 0, length);
                    wrote = true;
                }
            }
        }
    }
    return wrote;
}

void RackEngine::mixChannel (size_t index, juce::AudioBuffer<float>& device, int start, int numSamples)
{
    if (! isProcessable (index))
        return;

    const auto& channel = *channels[index];
    const auto& work = workBuffers[index];
    const int width = channel.numChannels;

    if (work.getNumChannels() < width || work.getNumSamples() < numSamples)
        return;

    if (outputTapInUse.load (std::memory_order_relaxed) && index < outputCopies.size())
    {
        // Sized on the message thread; a copy without room is skipped rather
        // than grown here.
        auto& copy = outputCopies[index];
        if (copy.getNumChannels() >= width)
        {
            copy.setSize (copy.getNumChannels(), numSamples, false, false, true);
            for (int j = 0; j < width; ++j)
                copy.copyFrom (j, 0, work, j, 0, numSamples);
        }
    }

    if (channel.firstOutputCh >= 0)
    {
        const int count = juce::jmin (device.getNumChannels() - channel.firstOutputCh, width);
        for (int j = 0; j < count; ++j)
            device.addFrom (channel.firstOutputCh + j, start, work, j, 0, numSamples);
    }
}

//==============================================================================
// Dispatch.

void RackEngine::dispatchChannelTasks()
{
    // On the audio thread alone the order changes nothing: list order.
    if (channelTasks.size() < 2 || workerPool == nullptr)
    {
        lastBlockOrdered = false;
        runTaskBatch (channelTasks);
        return;
    }

    if (lptEnabled.load (std::memory_order_relaxed))
    {
        orderTasksLongestFirst();
        lastBlockOrdered = true;
        if (isWorthThePool())
            runTaskBatch (orderedTasks);
        else
            runTasksHere (orderedTasks);
        taskCostsKnown = true;
        return;
    }

    lastBlockOrdered = false;
    runTaskBatch (channelTasks);
}

// A block whose tasks together take less than handing them to the workers
// costs runs on the audio thread alone. Handing over costs a few microseconds
// while the workers spin and several tens while they sleep (each wake is a
// system call here, and the woken thread starts late). The costs are those
// the last blocks measured; until a block has been measured, the pool.
bool RackEngine::isWorthThePool() const
{
    if (! taskCostsKnown || workerPool == nullptr)
        return true;

    float total = 0.0f;
    for (int i = 0; i < cachedTaskCount; ++i)
        total += cachedCosts[(size_t) i];

    const bool workersAsleep = workerPool->getNumSleepingWorkers() > 0;
    return total >= (workersAsleep ? poolWorthWhenAsleepMs : poolWorthWhenAwakeMs);
}

// The costs move a little with every block, so the order is kept up to date
// by an insertion sort of the last one: with no change it is one pass, and
// only the entries that moved are copied again. The result is the one order
// a fresh sort gives (highest cost first, ties by lower channel index).
void RackEngine::orderTasksLongestFirst()
{
    const int count = (int) channelTasks.size();
    auto cost = [this] (int task) {
        return task < maxTimedChannels ? taskCostMs[task].load (std::memory_order_relaxed) : 0.0f;
    };

    const bool fresh = count != cachedTaskCount;
    if (fresh)
        for (int i = 0; i < count; ++i)
            lptOrder[(size_t) i] = i;

    for (int i = 0; i < count; ++i)
        cachedCosts[(size_t) i] = cost (i);

    const auto comesFirst = [this] (int a, int b) {
        const float costA = cachedCosts[(size_t) a];
        const float costB = cachedCosts[(size_t) b];
        return costA > costB || (costA == costB && a < b);
    };

    int firstMoved = fresh ? 0 : count;
    int lastMoved = fresh ? count - 1 : -1;
    for (int j = 1; j < count; ++j)
    {
        const int task = lptOrder[(size_t) j];
        int k = j;
        while (k > 0 && comesFirst (task, lptOrder[(size_t) k - 1]))
        {
            lptOrder[(size_t) k] = lptOrder[(size_t) k - 1];
            --k;
        }
        if (k != j)
        {
            lptOrder[(size_t) k] = task;
            firstMoved = juce::jmin (firstMoved, k);
            lastMoved = juce::jmax (lastMoved, j);
        }
    }

    for (int j = firstMoved; j <= lastMoved; ++j)
        orderedTasks[(size_t) j] = channelTasks[(size_t) lptOrder[(size_t) j]];

    cachedTaskCount = count;
}

// The pool's workers and this thread claim the tasks in list order; the call
// returns when all have finished. Without a pool, or for a single task, the
// audio thread runs them itself in the same order.
void RackEngine::runTaskBatch (const TaskList& tasks)
{
    if (workerPool != nullptr && tasks.size() >= 2)
    {
        workerPool->runBatch (tasks);
        return;
    }

    runTasksHere (tasks);
}

void RackEngine::runTasksHere (const TaskList& tasks)
{
    for (const auto& task : tasks)
        if (task)
            task();
}

void RackEngine::runChannelTask (size_t index)
{
    if (index >= channels.size() || channels[index] == nullptr || channels[index]->graph == nullptr
        || index >= workBuffers.size() || index >= midiBuffers.size())
        return;

    auto& graph = *channels[index]->graph;

    const bool timed = index < (size_t) maxTimedChannels
                       && (lptEnabled.load (std::memory_order_relaxed)
                           || instrumentationEnabled.load (std::memory_order_relaxed));

    // A graph that times its slots reads the clock around them already; its
    // span stands for the task (the meters and the mute are left out).
    const bool graphTimes = timed && graph.timesSlots();
    const auto t0 = timed && ! graphTimes ? platform::FastTicks::now() : 0;
    graph.processBlock (workBuffers[index], midiBuffers[index]);

    // The cost is left in the channel's own graph and folded into the shared
    // cost table by the audio thread after the batch, so that threads running
    // neighbouring channels do not fight over the table's cache lines.
    if (! timed)
        graph.lastBlockTicks = -1;
    else if (! graphTimes)
        graph.lastBlockTicks = platform::FastTicks::now() - t0;
}

// After the batch: every task that measured its channel adds its reading to
// the smoothed cost. A task that found the slot-timing switch turned while
// it ran left no reading.
void RackEngine::foldTaskCosts()
{
    const size_t timedCount = juce::jmin (channels.size(), (size_t) maxTimedChannels);
    for (size_t c = 0; c < timedCount; ++c)
    {
        if (channels[c] == nullptr || channels[c]->graph == nullptr)
            continue;

        const auto ticks = channels[c]->graph->lastBlockTicks;
        if (ticks < 0)
            continue;

        const float ms = (float) ((double) ticks * millisecondsPerFastTick());
        auto& cost = taskCostMs[c];
        cost.store (cost.load (std::memory_order_relaxed) * 0.95f + ms * 0.05f, std::memory_order_relaxed);
    }
}

std::vector<int> RackEngine::getTaskOrder() const
{
    const juce::ScopedLock sl (getCallbackLock());
    std::vector<int> order;

    if (lastBlockOrdered && cachedTaskCount == (int) lptOrder.size())
        return lptOrder;

    for (int i = 0; i < (int) channelTasks.size(); ++i)
        order.push_back (i);
    return order;
}

//==============================================================================
// Block timing statistics, click detector and test signal. Recording runs on
// the audio thread under the engine lock and only ever touches memory that
// exists from construction on: no allocation, no lock, no log.

namespace
{
double ticksToMs (juce::int64 ticks)
{
    return (double) ticks * 1000.0 / (double) juce::Time::getHighResolutionTicksPerSecond();
}

// Index of quantile q in a sorted run of count values: (count - 1) * q taken
// to the nearest whole number, halves away from zero.
size_t quantileIndex (size_t count, double q)
{
    const auto nearest = (size_t) std::llround ((double) (count - 1) * q);
    return juce::jmin (count - 1, nearest);
}

using TickRing = std::atomic<juce::int64>[RackEngine::timingRingSize];
using TickValues = std::array<juce::int64, (size_t) RackEngine::timingRingSize>;

// Copies the entries of a ring that are at least `minimum` and sorts them
// ascending; returns how many there are.
size_t collectSorted (const TickRing& ring, juce::int64 minimum, TickValues& values)
{
    size_t count = 0;
    for (const auto& entry : ring)
    {
        const auto ticks = entry.load (std::memory_order_relaxed);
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
    return count == 0 ? 0.0 : ticksToMs (values[count / 2]);
}
} // namespace

void RackEngine::resetBlockTiming()
{
    for (auto& cost : taskCostMs)
        cost.store (0.0f);
    taskCostsKnown = false;

    // The pre-dispatch and dispatch rings keep their entries across restarts.
    for (auto& entry : blockTicks)
        entry.store (0, std::memory_order_relaxed);
    ringIndex.store (0);
}

void RackEngine::writeTestSignal (int numSamples, int inputs)
{
    const auto kind = testSignal.load (std::memory_order_relaxed);
    if (kind == TestSignalGenerator::off || inputCopy.getNumChannels() < 1)
        return;

    testSignalGenerator.generate (kind, inputCopy.getWritePointer (0), numSamples, sampleRate);

    // Every input the device has carries the same signal.
    for (int ch = 1; ch < inputs; ++ch)
        inputCopy.copyFrom (ch, 0, inputCopy, 0, 0, numSamples);
}

void RackEngine::recordBlock (const juce::AudioBuffer<float>& device, int start, int numSamples,
                              juce::int64 startTicks, juce::int64 preDispatch, juce::int64 postDispatch,
                              bool instrumented)
{
    const auto elapsed = juce::Time::getHighResolutionTicks() - startTicks;
    recordBlockDuration (elapsed, numSamples, preDispatch - startTicks, postDispatch - preDispatch, instrumented);
    detectClicks (device, start, numSamples);
}

void RackEngine::recordBlockDuration (juce::int64 elapsedTicks, int numSamples, juce::int64 preDispatchElapsed,
                                      juce::int64 dispatchElapsed, bool instrumented)
{
    const auto entry = ringIndex.fetch_add (1, std::memory_order_relaxed) & timingRingMask;
    blockTicks[entry].store (elapsedTicks, std::memory_order_relaxed);

    if (instrumented)
    {
        preDispatchTicks[entry].store (preDispatchElapsed, std::memory_order_relaxed);
        dispatchTicks[entry].store (dispatchElapsed, std::memory_order_relaxed);
    }

    if (! (sampleRate > 0.0))
        return;

    const double budgetSeconds = (double) numSamples / sampleRate;
    if (! (budgetSeconds > 0.0))
        return;

    totalBlocks.fetch_add (1, std::memory_order_relaxed);

    const auto ticksPerSecond = (double) juce::Time::getHighResolutionTicksPerSecond();
    const double load = (double) elapsedTicks / (ticksPerSecond * budgetSeconds) * 100.0;

    if ((double) elapsedTicks / ticksPerSecond > budgetSeconds)
        overDeadlineBlocks.fetch_add (1, std::memory_order_relaxed);
    else if (load > 80.0)
        over80Blocks.fetch_add (1, std::memory_order_relaxed);

    if (benchmarkCollecting.load (std::memory_order_acquire))
    {
        // Clamped as a double first: a huge load must not overflow the cast.
        const auto bin = (int) juce::jlimit (0.0, (double) (loadHistogramBins - 1), load);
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
void RackEngine::detectClicks (const juce::AudioBuffer<float>& device, int start, int numSamples)
{
    if (! clickDetectEnabled.load (std::memory_order_relaxed))
    {
        clickDetectorRunning = false;
        return;
    }

    if (! clickDetectorRunning || clickDetectorRestart.exchange (false, std::memory_order_acquire))
    {
        clickDetectorRunning = true;
        clickChannelsSeeded = 0;
    }

    if (numSamples <= 0)
        return;

    const int channelsToWatch = juce::jmin (device.getNumChannels(), clickDetectChannels);

    for (int c = 0; c < channelsToWatch; ++c)
    {
        const float* samples = device.getReadPointer (c, start);
        float previous = c < clickChannelsSeeded ? lastSample[c] : samples[0];
        float jump = 0.0f;

        for (int k = 0; k < numSamples; ++k)
        {
            jump = juce::jmax (jump, std::abs (samples[k] - previous));
            previous = samples[k];
        }
        lastSample[c] = previous;

        if (jump > clickThreshold)
        {
            clickCount.fetch_add (1, std::memory_order_relaxed);
            if (jump > worstClickDelta.load (std::memory_order_relaxed))
                worstClickDelta.store (jump, std::memory_order_relaxed);
        }
    }

    clickChannelsSeeded = juce::jmax (clickChannelsSeeded, channelsToWatch);
}

double RackEngine::getBudgetMs() const
{
    if (! (sampleRate > 0.0) || blockSize <= 0)
        return 0.0;
    return (double) blockSize / sampleRate * 1000.0;
}

float RackEngine::getAverageLoadPercent() const
{
    const double budgetMs = getBudgetMs();
    if (! (budgetMs > 0.0))
        return 0.0f;

    const auto newest = ringIndex.load (std::memory_order_relaxed);
    juce::int64 sum = 0;
    int count = 0;

    for (juce::uint32 j = 0; j < (juce::uint32) averageLoadBlocks; ++j)
    {
        const auto ticks = blockTicks[(newest - 1 - j) & timingRingMask].load (std::memory_order_relaxed);
        if (ticks > 0)
        {
            sum += ticks;
            ++count;
        }
    }

    if (count == 0)
        return 0.0f;
    return (float) (ticksToMs (sum) / count * 100.0 / budgetMs);
}

float RackEngine::getPeakLoadPercent() const
{
    const double budgetMs = getBudgetMs();
    if (! (budgetMs > 0.0))
        return 0.0f;

    const auto newest = ringIndex.load (std::memory_order_relaxed);
    juce::int64 largest = 0;

    for (juce::uint32 j = 0; j < (juce::uint32) peakLoadBlocks; ++j)
        largest = juce::jmax (largest,
                              blockTicks[(newest - 1 - j) & timingRingMask].load (std::memory_order_relaxed));

    if (largest <= 0)
        return 0.0f;
    return (float) (ticksToMs (largest) * 100.0 / budgetMs);
}

RackEngine::TimingStats RackEngine::getTimingStats() const
{
    TimingStats stats;
    if (sampleRate > 0.0 && blockSize >= 1)
        stats.budgetMs = (double) blockSize / sampleRate * 1000.0;

    TickValues values;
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
    stats.stdDevMs = std::sqrt (juce::jmax (0.0, sumOfSquares / (double) count - stats.meanMs * stats.meanMs));

    stats.preDispatchMedianMs = medianMs (preDispatchTicks);
    stats.dispatchMedianMs = medianMs (dispatchTicks);
    stats.restMs = juce::jmax (0.0, stats.p50Ms - stats.preDispatchMedianMs - stats.dispatchMedianMs);
    return stats;
}

RackEngine::LoadHistogramSummary RackEngine::getLoadHistogramSummary() const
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

        const double centre = i + 0.5;
        sum += (double) binCount * centre;
        sumOfSquares += (double) binCount * centre * centre;
        summary.maxPercent = i;
        if (i >= 100)
            summary.blocksAtOrOver100 += binCount;
    }

    summary.meanPercent = sum / (double) total;
    summary.stdDevPercent =
        std::sqrt (juce::jmax (0.0, sumOfSquares / (double) total - summary.meanPercent * summary.meanPercent));
    return summary;
}

void RackEngine::startBenchmarkWindow()
{
    for (auto& bin : loadHistogram)
        bin.store (0, std::memory_order_relaxed);
    benchmarkBlocks.store (0, std::memory_order_relaxed);
    clickCount.store (0, std::memory_order_relaxed);
    worstClickDelta.store (0.0f, std::memory_order_relaxed);
    totalBlocks.store (0, std::memory_order_relaxed);
    overDeadlineBlocks.store (0, std::memory_order_relaxed);
    over80Blocks.store (0, std::memory_order_relaxed);
    clickDetectorRestart.store (true, std::memory_order_release);
    benchmarkCollecting.store (true, std::memory_order_release);
}

void RackEngine::stopBenchmarkWindow()
{
    benchmarkCollecting.store (false, std::memory_order_release);
}

void RackEngine::updateMeasurementFlags (juce::uint32 nowMs)
{
    // Unsigned differences: the millisecond counter wraps after 49 days.
    const auto slotRequest = slotTimingRequestMs.load (std::memory_order_relaxed);
    slotTimingEnabled.store (slotRequest == 0 || nowMs - slotRequest < measurementRequestLifetimeMs,
                             std::memory_order_relaxed);

    const auto instrumentationRequest = instrumentationRequestMs.load (std::memory_order_relaxed);
    instrumentationEnabled.store (instrumentationRequest != 0
                                      && nowMs - instrumentationRequest < measurementRequestLifetimeMs,
                                  std::memory_order_relaxed);

    if (workerPool != nullptr)
        workerPool->setInstrumentationEnabled (instrumentationEnabled.load (std::memory_order_relaxed));
}

//==============================================================================
// Channel operations.

int RackEngine::findFreeRun (const std::vector<bool>& used, int width, int available)
{
    if (width <= 0)
        return 0;

    for (int start = 0; start + width <= available; ++start)
    {
        bool free = true;
        for (int j = 0; j < width && free; ++j)
            free = ! used[(size_t) (start + j)];
        if (free)
            return start;
    }
    return -1;
}

void RackEngine::noteHeldForConfigMode (const juce::String& channelName, const juce::String& pluginName)
{
    heldForConfigModeUntold.add (channelName + ": " + pluginName);
}

juce::StringArray RackEngine::takeHeldForConfigMode()
{
    return std::exchange (heldForConfigModeUntold, {});
}

int RackEngine::addChannel (int width)
{
    width = width == 2 ? 2 : 1;

    std::vector<bool> inputsUsed ((size_t) juce::jmax (0, numPhysicalInputs), false);
    std::vector<bool> outputsUsed ((size_t) juce::jmax (0, numPhysicalOutputs), false);

    for (const auto& channel : channels)
    {
        if (channel == nullptr)
            continue;
        for (int j = 0; j < channel->numChannels; ++j)
        {
            const int in = channel->firstInputCh + j;
            const int out = channel->firstOutputCh + j;
            if (channel->firstInputCh >= 0 && in < numPhysicalInputs)
                inputsUsed[(size_t) in] = true;
            if (channel->firstOutputCh >= 0 && out < numPhysicalOutputs)
                outputsUsed[(size_t) out] = true;
        }
    }

    const int firstIn = findFreeRun (inputsUsed, width, numPhysicalInputs);
    const int firstOut = findFreeRun (outputsUsed, width, numPhysicalOutputs);

    if (firstIn < 0 || firstOut < 0)
        EntryProblemLog::write ("RackEngine: no free physical channels for " + juce::String (width)
                                + "-ch channel - creating channel with "
                                + (firstIn < 0 ? juce::String ("no input") : "input " + juce::String (firstIn + 1))
                                + " / "
                                + (firstOut < 0 ? juce::String ("no output") : "output " + juce::String (firstOut + 1)));

    const EngineEditLock sl (*this, "Adding a channel");
    if (! sl.isHeld())
        return -1;

    auto channel = std::make_unique<RackChannel> (*this, width);
    channel->firstInputCh = firstIn;
    channel->firstOutputCh = firstOut;
    for (auto& slot : channel->slots)
        slot.nodeId = 0;

    if (auto* meter = channel->graph->getInputMeter())
        meter->active = firstIn >= 0;
    if (auto* meter = channel->graph->getOutputMeter())
        meter->active = firstOut >= 0;
    // Under Bypass All or Mute All no channel plays before it is switched
    // by hand, stored ones included: their stored flags come after this.
    globalSwitches.holdNewChannel (*channel);

    channels.push_back (std::move (channel));
    rebuildChannelResources (channels.size(), blockSize);
    prepareChannelGraph (*channels.back());
    updateOutputTapInUse();
    announceEdit();

    return (int) channels.size() - 1;
}

bool RackEngine::removeChannel (int index)
{
    std::unique_ptr<RackChannel> removed; // destroyed once the engine lock is released
    {
        if (index < 0 || index >= (int) channels.size())
            return false;
        const EngineEditLock sl (*this, "Removing channel " + juce::String (index + 1));
        if (! sl.isHeld())
            return false;

        updateSidechainsForRemovedChannel (index);
        removed = std::move (channels[(size_t) index]);
        channels.erase (channels.begin() + index);
        rebuildChannelResources (channels.size(), blockSize);
    }
    announceEdit();
    return true;
}

void RackEngine::updateSidechainsForRemovedChannel (int removed)
{
    for (int c = 0; c < (int) channels.size(); ++c)
    {
        if (c == removed || channels[(size_t) c] == nullptr)
            continue;

        const juce::ScopedLock sl (getCallbackLock());
        auto& channel = *channels[(size_t) c];

        for (auto& slot : channel.slots)
        {
            if (slot.scSource == removed)
            {
                slot.scSource = -1;
                slot.scTap = RackChannel::tapOutput;
            }
        }
        updateOutputTapInUse();

        // Later channels move down by one: keep naming the same source.
        for (auto& slot : channel.slots)
            if (slot.scSource > removed)
                --slot.scSource;
    }

    updateOutputTapInUse();
}

bool RackEngine::removeAllChannels()
{
    const bool dropped = dropAllChannels();
    announceChannelListRebuilt();
    return dropped;
}

void RackEngine::announceChannelListRebuilt()
{
    if (! channelListRebuildPending)
        return;
    channelListRebuildPending = false;
    if (onChannelListRebuilt)
        onChannelListRebuilt();
}

bool RackEngine::dropAllChannels()
{
    // Outside the engine lock: the views' work must not hold the audio back.
    channelListRebuildPending = true;
    if (onChannelListReplaced)
        onChannelListReplaced();

    // The channels, and the plug-ins in them, are destroyed once the engine
    // lock is released: a plug-in whose destructor faults or hangs must not
    // leave the audio thread locked out.
    std::vector<std::unique_ptr<RackChannel>> removed;
    {
        // Never destroyed under a block: one stuck inside a plug-in keeps
        // the rack as it is.
        const EngineEditLock sl (*this, "Replacing the rack's channels");
        if (! sl.isHeld())
        {
            announceChannelListRebuilt();
            return false;
        }
        removed.swap (channels);
        rebuildChannelResources (0, blockSize);
        updateOutputTapInUse();
    }

    for (auto& channel : removed)
        channel.reset();
    announceEdit();
    return true;
}

bool RackEngine::isRefusedBlockStillInside() const
{
    return blockStuckAtRefusal.has_value() && *blockStuckAtRefusal == blocksBegun.load (std::memory_order_acquire);
}

void RackEngine::updateOutputTapInUse()
{
    bool inUse = false;
    for (const auto& channel : channels)
    {
        if (channel == nullptr)
            continue;
        for (const auto& slot : channel->slots)
            inUse = inUse || (slot.scSource >= 0 && slot.scTap == RackChannel::tapOutput);
    }
    outputTapInUse.store (inUse);
}

bool RackEngine::wouldCreateFeedbackLoop (int target, int source) const
{
    if (target < 0 || source < 0)
        return false;
    if (target == source)
        return true;

    const int count = (int) channels.size();
    if (target >= count || source >= count)
        return false;

    // Does the source already depend, through output routes, on the target?
    std::vector<bool> visited ((size_t) count, false);
    std::vector<int> stack { source };
    visited[(size_t) source] = true;

    while (! stack.empty())
    {
        const int current = stack.back();
        stack.pop_back();

        if (current == target)
            return true;

        if (channels[(size_t) current] == nullptr)
            continue;

        for (const auto& slot : channels[(size_t) current]->slots)
        {
            const int next = slot.scSource;
            if (slot.scTap == RackChannel::tapOutput && next >= 0 && next < count && ! visited[(size_t) next])
            {
                visited[(size_t) next] = true;
                stack.push_back (next);
            }
        }
    }
    return false;
}

void RackEngine::setMuteEnabled (bool enabled)
{
    if (muteEnabled.exchange (enabled) == enabled)
        return;

    // Each mute flag is the processor's own atomic, which Mute All writes
    // without the engine lock too: the switch answers while a block is stuck
    // inside a plug-in and holds that lock.
    for (auto& channel : channels)
        if (channel != nullptr && channel->graph != nullptr)
            if (auto* mute = channel->graph->getMuteProcessor())
                mute->muted = channel->muted && enabled;
    // Every start begins with it off: a session stores it only as what
    // Mute All gives back.
    announceChange();
}

//==============================================================================
// Rack state XML.

std::unique_ptr<juce::XmlElement> RackEngine::saveToXml (juce::StringArray* unsaved)
{
    // Without the engine lock: a block stuck for good inside a plug-in's
    // process call holds it for ever. The channel list changes on the
    // message thread only, which is this one.
    auto rack = std::make_unique<juce::XmlElement> (RackStateXml::rackTag);
    rack->setAttribute ("schemaVersion", RackStateXml::schemaVersion);
    for (auto& channel : channels)
        if (channel != nullptr)
            rack->addChildElement (channel->saveToXml (unsaved).release());
    return rack;
}

bool RackEngine::restoreFromXml (const juce::XmlElement& rack)
{
    if (! RackStateXml::hasTag (rack, RackStateXml::rackTag))
        return false;

    if (! dropAllChannels())
        return false;

    bool whole = true;
    for (auto* element : rack.getChildIterator())
    {
        if (! RackStateXml::hasTag (*element, RackStateXml::channelTag))
            continue;

        if ((int) channels.size() > RackStateXml::maxChannelIndex)
        {
            juce::Logger::writeToLog ("RackEngine: rack holds more than " + juce::String (RackStateXml::maxChannelIndex + 1)
                                      + " channels; the rest are skipped");
            break;
        }

        // Every Channel gives a channel, in document order, so that stored
        // routes name the same channels as when they were written.
        const int index = addChannel (RackStateXml::widthOf (*element));
        if (index < 0)
        {
            whole = false;
            break;
        }
        auto& channel = *channels[(size_t) index];
        if (element->hasAttribute ("firstInputCh"))
            channel.setFirstInputChannel (RackStateXml::readPhysicalChannel (*element, "firstInputCh", index));
        if (element->hasAttribute ("firstOutputCh"))
            channel.setFirstOutputChannel (RackStateXml::readPhysicalChannel (*element, "firstOutputCh", index));
        channel.restoreFromXml (*element);
    }

    // The routes it reads were written on this thread.
    updateOutputTapInUse();
    announceChannelListRebuilt();
    return whole;
}
} // namespace zq
