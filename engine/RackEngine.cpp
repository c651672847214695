#include "engine/RackEngine.h"

#include "engine/RackEngineFastTicks.h"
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
using rackEngineFastTicks::millisecondsPerFastTick;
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
