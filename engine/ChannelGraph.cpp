#include "engine/ChannelGraph.h"

#include "engine/ChannelMuteProcessor.h"
#include "engine/PeakMeterProcessor.h"
#include "platform/FastTicks.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#if defined(__SSE__)
 #include <xmmintrin.h>
#endif

namespace zq
{
namespace
{
constexpr float minus3dB = 0.70710677f;

// Node ids are unique across every graph of the run, so a node id alone names
// one plug-in instance (editor windows and their properties rely on that).
std::atomic<juce::uint32> nodeIdCounter { 1 };

bool nearlyZero (float value)
{
    return std::abs (value) <= 1.0e-6f;
}

// Eight samples per step: the loop body is branch-free, so the compiler turns
// it into one vector compare of the exponent bits.
bool containsNonFinite (const float* data, int numSamples)
{
    constexpr juce::uint32 exponentBits = 0x7f800000u;
    int i = 0;

    for (; i + 8 <= numSamples; i += 8)
    {
        juce::uint32 bits[8];
        std::memcpy (bits, data + i, sizeof (bits));
        juce::uint32 hits = 0;
        for (int j = 0; j < 8; ++j)
            hits |= ((bits[j] & exponentBits) == exponentBits) ? 1u : 0u;
        if (hits != 0)
            return true;
    }

    for (; i < numSamples; ++i)
    {
        juce::uint32 bits;
        std::memcpy (&bits, data + i, sizeof (bits));
        if ((bits & exponentBits) == exponentBits)
            return true;
    }
    return false;
}

void sumToMono (float* dest, const float* left, const float* right, int numSamples)
{
    juce::FloatVectorOperations::add (dest, left, right, numSamples);
    juce::FloatVectorOperations::multiply (dest, minus3dB, numSamples);
}

// Copies the chain's main channels into a plug-in's main input channels.
void copyMainInto (juce::AudioBuffer<float>& dest, int destChannels,
                   const juce::AudioBuffer<float>& source, int sourceChannels, int numSamples)
{
    if (destChannels == sourceChannels)
    {
        for (int ch = 0; ch < sourceChannels; ++ch)
            dest.copyFrom (ch, 0, source, ch, 0, numSamples);
    }
    else if (sourceChannels == 1 && destChannels == 2)
    {
        dest.copyFrom (0, 0, source, 0, 0, numSamples);
        dest.copyFrom (1, 0, source, 0, 0, numSamples);
    }
    else if (sourceChannels == 2 && destChannels == 1)
    {
        sumToMono (dest.getWritePointer (0), source.getReadPointer (0), source.getReadPointer (1), numSamples);
    }
    else
    {
        for (int ch = 0; ch < juce::jmin (sourceChannels, destChannels); ++ch)
            dest.copyFrom (ch, 0, source, ch, 0, numSamples);
    }
}
} // namespace

// One clock reading per processed slot: the end of one slot is the start of
// the next, so a slot's time also holds the few checks made before its
// plug-in runs. Readings of the monotonic clock, two per slot, were a good
// part of what a light slot cost the rack; the fast tick counter costs less
// than half of one.
// Flush-to-zero and denormals-are-zero for the chain, the previous mode back
// afterwards. The audio thread and the workers run with both set already, so
// the mode is only written when it lacks them: a write of the control
// register costs more than the read.
class ChannelGraph::NoDenormals
{
public:
    NoDenormals() noexcept : previous (read())
    {
        if ((previous & flushBits) != flushBits)
            write (previous | flushBits);
    }

    ~NoDenormals()
    {
        if ((previous & flushBits) != flushBits)
            write (previous);
    }

private:
   #if defined(__SSE__)
    static constexpr uint64_t flushBits = 0x8040; // FTZ and DAZ in MXCSR
    static uint64_t read() noexcept { return _mm_getcsr(); }
    static void write (uint64_t mode) noexcept { _mm_setcsr ((unsigned int) mode); }
   #elif defined(__aarch64__)
    static constexpr uint64_t flushBits = uint64_t (1) << 24; // FZ in FPCR
    static uint64_t read() noexcept { uint64_t mode; asm volatile ("mrs %0, fpcr" : "=r"(mode)); return mode; }
    static void write (uint64_t mode) noexcept { asm volatile ("msr fpcr, %0" : : "r"(mode)); }
   #else
    static constexpr uint64_t flushBits = 0;
    static uint64_t read() noexcept { return 0; }
    static void write (uint64_t) noexcept {}
   #endif

    const uint64_t previous;
};

struct ChannelGraph::SlotTiming
{
    bool enabled = false;
    juce::int64& mark; // the last reading of this block
    juce::int64 start = 0;
    juce::int64 end = 0;

    void begin()
    {
        if (enabled)
            start = mark;
    }

    void finish()
    {
        if (enabled)
            mark = end = platform::FastTicks::now();
    }
};

ChannelGraph::ChannelGraph (int channels) : numChannels (channels == 2 ? 2 : 1)
{
    for (int s = 0; s < numSlots; ++s)
    {
        crossfadeRemaining[s].store (0);
        slotLoadPercent[s].store (0.0f);
        slotPeakLoadPercent[s].store (0.0f);
    }

    BusesLayout layout;
    layout.inputBuses.add (juce::AudioChannelSet::discreteChannels (numChannels + sidechainChannels));
    layout.outputBuses.add (juce::AudioChannelSet::discreteChannels (numChannels));

    if (setBusesLayout (layout))
        setRateAndBufferSizeDetails (48000.0, 256);
    else
        setPlayConfigDetails (numChannels + sidechainChannels, numChannels, 48000.0, 256);

    createIoNodes();
    createMeterAndMuteNodes();
    rebuildConnections();
}

ChannelGraph::~ChannelGraph()
{
    paddingRing.setSize (0, 0);
    dryCopy.setSize (0, 0);
    slotScratch.setSize (0, 0);

    for (auto& node : slotNodes)
        node = nullptr;

    muteNode = nullptr;
    inputMeterNode = nullptr;
    outputMeterNode = nullptr;
    clear();
}

const juce::String ChannelGraph::getName() const
{
    return "ZQ Channel";
}

juce::AudioProcessorGraph::NodeID ChannelGraph::takeNextNodeId()
{
    return NodeID { nodeIdCounter.fetch_add (1) };
}

void ChannelGraph::createIoNodes()
{
    using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
    audioInputNodeId = addNode (std::make_unique<IO> (IO::audioInputNode), takeNextNodeId())->nodeID;
    audioOutputNodeId = addNode (std::make_unique<IO> (IO::audioOutputNode), takeNextNodeId())->nodeID;
    midiInputNodeId = addNode (std::make_unique<IO> (IO::midiInputNode), takeNextNodeId())->nodeID;
}

void ChannelGraph::createMeterAndMuteNodes()
{
    inputMeterNode = addNode (std::make_unique<PeakMeterProcessor>(), takeNextNodeId());
    outputMeterNode = addNode (std::make_unique<PeakMeterProcessor>(), takeNextNodeId());
    muteNode = addNode (std::make_unique<ChannelMuteProcessor>(), takeNextNodeId());

    inputMeterProcessor = static_cast<PeakMeterProcessor*> (inputMeterNode->getProcessor());
    outputMeterProcessor = static_cast<PeakMeterProcessor*> (outputMeterNode->getProcessor());
    muteProcessor = static_cast<ChannelMuteProcessor*> (muteNode->getProcessor());

    inputMeterNodeId = inputMeterNode->nodeID;
    outputMeterNodeId = outputMeterNode->nodeID;
    muteNodeId = muteNode->nodeID;
}

//==============================================================================
// Wiring. The audio does not flow through it; it mirrors the chain for the
// framework and for anything that inspects the graph.

void ChannelGraph::connectChain (NodeID from, NodeID to)
{
    for (int ch = 0; ch < numChannels; ++ch)
        addConnection ({ { from, ch }, { to, ch } });
}

void ChannelGraph::disconnectChain (NodeID from, NodeID to)
{
    for (int ch = 0; ch < numChannels; ++ch)
        removeConnection ({ { from, ch }, { to, ch } });
}

void ChannelGraph::connectSlotExtras (int slot)
{
    auto* node = slotNodes[(size_t) slot].get();
    auto* processor = node != nullptr ? node->getProcessor() : nullptr;
    if (processor == nullptr)
        return;

    if (processor->acceptsMidi())
        addConnection ({ { midiInputNodeId, midiChannelIndex }, { node->nodeID, midiChannelIndex } });

    if (processor->getBusCount (true) > 1)
    {
        const int sidechainBusChannels = processor->getChannelCountOfBus (true, 1);
        const int first = numChannels + sidechainChannelsPerSlot * slot;
        for (int j = 0; j < juce::jmin (sidechainBusChannels, sidechainChannelsPerSlot); ++j)
            addConnection ({ { audioInputNodeId, first + j },
                             { node->nodeID, slotBusInfo[(size_t) slot].mainInputs + j } });
    }
}

void ChannelGraph::rebuildConnections()
{
    const juce::ScopedLock sl (getCallbackLock());

    for (auto id : { audioInputNodeId, inputMeterNodeId, outputMeterNodeId, muteNodeId, audioOutputNodeId, midiInputNodeId })
        disconnectNode (id);
    for (const auto& node : slotNodes)
        if (node != nullptr)
            disconnectNode (node->nodeID);

    connectChain (audioInputNodeId, inputMeterNodeId);

    NodeID previous = inputMeterNodeId;
    for (const auto& node : slotNodes)
    {
        if (node == nullptr)
            continue;
        connectChain (previous, node->nodeID);
        previous = node->nodeID;
    }

    connectChain (previous, muteNodeId);
    connectChain (muteNodeId, outputMeterNodeId);
    connectChain (outputMeterNodeId, audioOutputNodeId);

    for (int s = 0; s < numSlots; ++s)
        connectSlotExtras (s);
}

juce::AudioProcessorGraph::NodeID ChannelGraph::previousNodeBefore (int slot) const
{
    for (int s = slot - 1; s >= 0; --s)
        if (slotNodes[(size_t) s] != nullptr)
            return slotNodes[(size_t) s]->nodeID;
    return inputMeterNodeId;
}

juce::AudioProcessorGraph::NodeID ChannelGraph::nextNodeAfter (int slot) const
{
    for (int s = slot + 1; s < numSlots; ++s)
        if (slotNodes[(size_t) s] != nullptr)
            return slotNodes[(size_t) s]->nodeID;
    return muteNodeId;
}

//==============================================================================
// Slot changes.

void ChannelGraph::refreshSlotRoad (int slot)
{
    auto& road = slotRoad[(size_t) slot];
    const auto& node = slotNodes[(size_t) slot];
    road.processor = node != nullptr ? node->getProcessor() : nullptr;
    // A plug-in's parameters, its bypass parameter among them, live as long
    // as the plug-in.
    road.bypass = road.processor != nullptr ? road.processor->getBypassParameter() : nullptr;
}

ChannelGraph::SlotBusInfo ChannelGraph::busInfoOf (const juce::AudioProcessor& processor)
{
    SlotBusInfo info;
    info.totalInputs = processor.getTotalNumInputChannels();
    info.mainInputs = processor.getBusCount (true) > 0 ? processor.getChannelCountOfBus (true, 0) : 0;
    info.sidechainInputs = info.totalInputs - info.mainInputs;
    info.totalOutputs = processor.getTotalNumOutputChannels();
    info.mainOutputs = processor.getBusCount (false) > 0 ? processor.getChannelCountOfBus (false, 0) : 0;
    return info;
}

juce::AudioProcessorGraph::Node::Ptr ChannelGraph::setSlotPlugin (int slot, std::unique_ptr<juce::AudioProcessor> processor)
{
    if (slot < 0 || slot >= numSlots || processor == nullptr)
        return {}; // a given processor goes with the unique pointer

    const juce::ScopedLock sl (getCallbackLock());
    const auto previous = previousNodeBefore (slot);
    const auto next = nextNodeAfter (slot);

    auto oldNode = std::move (slotNodes[(size_t) slot]);
    refreshSlotRoad (slot);
    slotTenure[slot].store (slotFree, std::memory_order_release);
    if (oldNode != nullptr)
        removeNode (oldNode->nodeID);
    else
        disconnectChain (previous, next);

    auto node = addNode (std::move (processor), takeNextNodeId());
    if (node == nullptr)
    {
        slotNodeIds[(size_t) slot] = {};
        slotBusInfo[(size_t) slot] = {};
        connectChain (previous, next);
        updateLatencyPadding();
        return oldNode;
    }

    if (prepared)
        prepareNodeProcessor (*node->getProcessor());

    slotNodeIds[(size_t) slot] = node->nodeID;
    slotNodes[(size_t) slot] = node;
    slotBusInfo[(size_t) slot] = busInfoOf (*node->getProcessor());
    refreshSlotRoad (slot);

    connectChain (previous, node->nodeID);
    connectChain (node->nodeID, next);
    connectSlotExtras (slot);

    // A plug-in with extra buses (an aux output switched on, a sidechain) gets
    // a scratch buffer wide enough for all its channels, sized here and never
    // on the audio thread.
    if (scratchChannelsNeeded() > scratchCapacityChannels)
        sizeScratchBuffers (preparedBlockSize);

    updateLatencyPadding();
    return oldNode;
}

juce::AudioProcessorGraph::Node::Ptr ChannelGraph::clearSlot (int slot)
{
    if (slot < 0 || slot >= numSlots || slotNodes[(size_t) slot] == nullptr)
        return {};

    const juce::ScopedLock sl (getCallbackLock());
    auto oldNode = std::move (slotNodes[(size_t) slot]);
    removeNode (oldNode->nodeID);
    slotTenure[slot].store (slotFree, std::memory_order_release);
    slotNodeIds[(size_t) slot] = {};
    slotBusInfo[(size_t) slot] = {};
    refreshSlotRoad (slot);
    connectChain (previousNodeBefore (slot), nextNodeAfter (slot));
    updateLatencyPadding();
    return oldNode;
}

void ChannelGraph::swapSlots (int a, int b)
{
    if (a < 0 || a >= numSlots || b < 0 || b >= numSlots || a == b)
        return;

    const juce::ScopedLock sl (getCallbackLock());
    std::swap (slotNodeIds[(size_t) a], slotNodeIds[(size_t) b]);
    std::swap (slotNodes[(size_t) a], slotNodes[(size_t) b]);
    std::swap (slotBusInfo[(size_t) a], slotBusInfo[(size_t) b]);
    refreshSlotRoad (a);
    refreshSlotRoad (b);

    const int fadeA = crossfadeRemaining[a].load();
    crossfadeRemaining[a].store (crossfadeRemaining[b].load());
    crossfadeRemaining[b].store (fadeA);
    const int tenureA = slotTenure[a].load();
    slotTenure[a].store (slotTenure[b].load());
    slotTenure[b].store (tenureA);

    rebuildConnections();
    updateLatencyPadding();
}

// A block is inside a plug-in for at most one process call of it: the wait
// is short, and only this thread waits. What that block did to the plug-in
// is seen here once the hold is taken.
void ChannelGraph::holdSlotOffBlockRoad (int slot) noexcept
{
    while (! holdSlotOffBlockRoadWithin (slot, 1000))
    {
    }
}

bool ChannelGraph::holdSlotOffBlockRoadWithin (int slot, int boundMs) noexcept
{
    if (slot < 0 || slot >= numSlots)
        return true;
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds (boundMs);
    for (;;)
    {
        int tenure = slotFree;
        if (slotTenure[slot].compare_exchange_weak (tenure, slotHeldOff, std::memory_order_acquire)
            || tenure == slotHeldOff)
            return true;
        if (std::chrono::steady_clock::now() >= giveUpAt)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (50));
    }
}

// What the message thread did to the plug-in meanwhile is seen by the next
// block that runs it.
void ChannelGraph::releaseSlotToBlockRoad (int slot) noexcept
{
    if (slot < 0 || slot >= numSlots)
        return;
    int tenure = slotHeldOff;
    slotTenure[slot].compare_exchange_strong (tenure, slotFree, std::memory_order_release);
}

// A block's time twice over and a margin for a loaded machine: a block
// later than that is not coming.
bool ChannelGraph::waitForSlotBlocks (int slot, int count) const
{
    if (slot < 0 || slot >= numSlots)
        return false;
    const double blockSeconds = blockRate > 0.0 ? (double) preparedBlockSize / blockRate : 0.0;
    const auto patience = (juce::int64) ((2.0 * blockSeconds + 0.02) * platform::FastTicks::ticksPerSecond());
    const auto lastEnd = lastBlockEnd.load (std::memory_order_relaxed);
    if (lastEnd == 0 || platform::FastTicks::now() - lastEnd > patience)
        return false;

    const auto first = slotBlocksRun[slot].load (std::memory_order_acquire);
    const auto deadline = platform::FastTicks::now() + (juce::int64) count * patience;
    while (slotBlocksRun[slot].load (std::memory_order_acquire) - first < (juce::uint32) count)
    {
        if (platform::FastTicks::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }
    return true;
}

void ChannelGraph::setLatencyReserve (int samples)
{
    const juce::ScopedLock sl (getCallbackLock());
    latencyReserve = juce::jmax (0, samples);
    updateLatencyPadding();
}

//==============================================================================
// Getters.

juce::AudioProcessorGraph::Node::Ptr ChannelGraph::getSlotNode (int slot) const
{
    if (slot < 0 || slot >= numSlots)
        return nullptr;
    return slotNodes[(size_t) slot];
}

PeakMeterProcessor* ChannelGraph::getInputMeter() const
{
    return inputMeterNode != nullptr ? dynamic_cast<PeakMeterProcessor*> (inputMeterNode->getProcessor()) : nullptr;
}

PeakMeterProcessor* ChannelGraph::getOutputMeter() const
{
    return outputMeterNode != nullptr ? dynamic_cast<PeakMeterProcessor*> (outputMeterNode->getProcessor()) : nullptr;
}

ChannelMuteProcessor* ChannelGraph::getMuteProcessor() const
{
    return muteNode != nullptr ? dynamic_cast<ChannelMuteProcessor*> (muteNode->getProcessor()) : nullptr;
}

bool ChannelGraph::takesSidechainInput (const juce::AudioProcessor& processor)
{
    if (processor.getBusCount (true) < 2)
        return false;
    const auto* keyBus = processor.getBus (true, 1);
    return keyBus != nullptr && keyBus->getDefaultLayout().size() >= 1;
}

bool ChannelGraph::hearsSidechainInput (const juce::AudioProcessor& processor)
{
    return processor.getBusCount (true) >= 2 && processor.getChannelCountOfBus (true, 1) >= 1;
}

bool ChannelGraph::hasNonFiniteSamples (const juce::AudioBuffer<float>& buffer)
{
    for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
        if (containsNonFinite (buffer.getReadPointer (ch), buffer.getNumSamples()))
            return true;
    return false;
}

//==============================================================================
// The block road.

bool ChannelGraph::isSlotBypassed (int slot) const
{
    if (auto* bypass = slotRoad[(size_t) slot].bypass)
        return ! nearlyZero (bypass->getValue());
    return slotNodes[(size_t) slot]->userRequestedBypass();
}

// The layout the slot was inserted with, unless the plug-in's channel totals
// changed since: then it is read again, so the buffer the plug-in gets always
// fits every channel it has.
ChannelGraph::SlotBusInfo ChannelGraph::currentBusInfo (int slot, const juce::AudioProcessor& processor) const
{
    const auto& known = slotBusInfo[(size_t) slot];
    if (processor.getTotalNumInputChannels() == known.totalInputs
        && processor.getTotalNumOutputChannels() == known.totalOutputs)
        return known;
    return busInfoOf (processor);
}

void ChannelGraph::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    lastBlockTicks = -1;
    const int numSamples = buffer.getNumSamples();
    if (numSamples < 1 || buffer.getNumChannels() < numChannels)
        return;

    const NoDenormals noDenormals;

    // The chain works on the main channels in place; the sidechain channels
    // behind them stay in the incoming buffer. Taking the write pointers
    // drops the buffer's cleared flag.
    juce::AudioBuffer<float> view (buffer.getArrayOfWritePointers(), numChannels, numSamples);

    const double rate = blockRate;
    const double blockSeconds = rate > 0.0 ? (double) numSamples / rate : 0.0;
    const bool nanCheck = nanInfSwitch != nullptr && nanInfSwitch->load (std::memory_order_relaxed);
    const bool timing = (slotTimingSwitch == nullptr || slotTimingSwitch->load (std::memory_order_relaxed))
                        && blockSeconds > 0.0;

    // Which slots run in this block and with which buses, read for all five
    // before the first one runs: these reads go to the plug-ins' parameter
    // and bus objects, which are rarely in the cache, and side by side their
    // misses overlap instead of each one waiting behind a plug-in call.
    std::array<SlotRun, numSlots> runs;
    for (int s = 0; s < numSlots; ++s)
        runs[(size_t) s] = slotRunFor (s);

    if (inputMeterProcessor != nullptr)
        inputMeterProcessor->processBlock (view, midi);

    // A slot's load in percent of the block per clock tick, worked out once.
    const double loadPerTick = timing ? 100.0 / (platform::FastTicks::ticksPerSecond() * blockSeconds) : 0.0;
    const juce::int64 firstMark = timing ? platform::FastTicks::now() : 0;
    juce::int64 timingMark = firstMark;
    for (int s = 0; s < numSlots; ++s)
    {
        if (runs[(size_t) s].processor == nullptr)
            continue;
        processSlot (s, runs[(size_t) s], buffer, view, midi, nanCheck, timing, timingMark, loadPerTick);
        slotBlocksRun[s].store (slotBlocksRun[s].load (std::memory_order_relaxed) + 1, std::memory_order_release);
        slotTenure[s].store (slotFree, std::memory_order_release);
    }
    lastBlockTicks = timing ? timingMark - firstMark : -1;

    applyLatencyPadding (view, numSamples);

    if (muteProcessor != nullptr)
        muteProcessor->processBlock (view, midi);
    if (outputMeterProcessor != nullptr)
        outputMeterProcessor->processBlock (view, midi);
    lastBlockEnd.store (platform::FastTicks::now(), std::memory_order_relaxed);
}

// An empty or bypassed slot gets no processor: it is skipped, and so is one
// the message thread holds off the block road. A slot that runs is the
// block's until processSlot has run it: the message thread cannot take it
// meanwhile, and the block never waits for the message thread.
ChannelGraph::SlotRun ChannelGraph::slotRunFor (int slot)
{
    auto* processor = slotRoad[(size_t) slot].processor;
    if (processor == nullptr)
        return {};
    int tenure = slotFree;
    if (! slotTenure[slot].compare_exchange_strong (tenure, slotInBlock, std::memory_order_acquire))
        return {};
    if (isSlotBypassed (slot))
    {
        slotTenure[slot].store (slotFree, std::memory_order_release);
        return {};
    }
    return { processor, currentBusInfo (slot, *processor) };
}

void ChannelGraph::processSlot (int slot, const SlotRun& run, juce::AudioBuffer<float>& buffer,
                                juce::AudioBuffer<float>& view, juce::MidiBuffer& midi, bool nanCheck, bool timing,
                                juce::int64& timingMark, double loadPerTick)
{
    auto* processor = run.processor;
    const int numSamples = view.getNumSamples();
    processor->setPlayHead (blockPlayHead);

    const int remaining = crossfadeRemaining[slot].load (std::memory_order_relaxed);
    const bool fading = remaining >= 1 && dryCopy.getNumSamples() >= numSamples;
    if (fading)
        for (int ch = 0; ch < juce::jmin (numChannels, dryCopy.getNumChannels()); ++ch)
            dryCopy.copyFrom (ch, 0, view, ch, 0, numSamples);

    const auto& bus = run.bus;
    const bool direct = bus.sidechainInputs < 1 && bus.mainInputs == numChannels
                        && bus.totalInputs == numChannels && bus.totalOutputs == numChannels
                        && bus.mainOutputs == numChannels;

    SlotTiming slotTiming { timing, timingMark };
    const bool ran = direct ? processDirect (*processor, view, midi, nanCheck, slotTiming)
                            : processAdapted (slot, *processor, bus, buffer, view, midi, nanCheck, slotTiming);
    if (! ran)
        return;

    if (timing)
    {
        const float load = (float) ((double) (slotTiming.end - slotTiming.start) * loadPerTick);
        const float average = slotLoadPercent[slot].load (std::memory_order_relaxed);
        slotLoadPercent[slot].store (average + (load - average) * 0.05f, std::memory_order_relaxed);
        const float peak = slotPeakLoadPercent[slot].load (std::memory_order_relaxed);
        slotPeakLoadPercent[slot].store (juce::jmax (peak * 0.998f, load), std::memory_order_relaxed);
    }

    if (fading)
        applySlotCrossfade (slot, remaining, view, numSamples);
}

bool ChannelGraph::processDirect (juce::AudioProcessor& processor, juce::AudioBuffer<float>& view,
                                  juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing)
{
    timing.begin();
    processor.processBlock (view, midi);
    timing.finish();

    if (nanCheck && ! view.hasBeenCleared() && hasNonFiniteSamples (view))
        view.clear();
    return true;
}

bool ChannelGraph::processAdapted (int slot, juce::AudioProcessor& processor, const SlotBusInfo& bus,
                                   juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& view,
                                   juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing)
{
    const int numSamples = view.getNumSamples();
    const int scratchChannels = juce::jmax (bus.totalInputs, bus.totalOutputs);

    // Sized on the message thread; a slot that does not fit passes its input.
    if (scratchChannels > scratchCapacityChannels || numSamples > scratchCapacitySamples)
        return false;

    slotScratch.setSize (scratchChannels, numSamples, false, false, true);
    slotScratch.clear();

    copyMainInto (slotScratch, bus.mainInputs, view, numChannels, numSamples);

    const int firstSidechain = numChannels + sidechainChannelsPerSlot * slot;
    for (int j = 0; j < juce::jmin (bus.sidechainInputs, sidechainChannelsPerSlot); ++j)
        if (firstSidechain + j < buffer.getNumChannels())
            slotScratch.copyFrom (bus.mainInputs + j, 0, buffer, firstSidechain + j, 0, numSamples);

    timing.begin();
    processor.processBlock (slotScratch, midi);
    timing.finish();

    const int mainOutputs = juce::jmin (bus.mainOutputs, slotScratch.getNumChannels());

    if (nanCheck)
    {
        bool nonFinite = false;
        for (int ch = 0; ch < mainOutputs && ! nonFinite; ++ch)
            nonFinite = containsNonFinite (slotScratch.getReadPointer (ch), numSamples);
        if (nonFinite)
            for (int ch = 0; ch < mainOutputs; ++ch)
                slotScratch.clear (ch, 0, numSamples);
    }

    copyMainInto (view, numChannels, slotScratch, mainOutputs, numSamples);
    return true;
}

void ChannelGraph::applySlotCrossfade (int slot, int remaining, juce::AudioBuffer<float>& view, int numSamples)
{
    const int fadeLength = juce::jmax (1, crossfadeLength);
    const int channels = juce::jmin (view.getNumChannels(), dryCopy.getNumChannels(), numChannels);

    for (int ch = 0; ch < channels; ++ch)
    {
        auto* out = view.getWritePointer (ch);
        const auto* dry = dryCopy.getReadPointer (ch);

        for (int i = 0; i < numSamples; ++i)
        {
            const int untilFull = remaining - i;
            float gain = 1.0f;
            if (untilFull >= fadeLength)
                gain = 0.0f;
            else if (untilFull > 0)
                gain = 1.0f - (float) untilFull / (float) fadeLength;
            out[i] = dry[i] + gain * (out[i] - dry[i]);
        }
    }

    crossfadeRemaining[slot].store (juce::jmax (0, remaining - numSamples), std::memory_order_relaxed);
}

void ChannelGraph::applyLatencyPadding (juce::AudioBuffer<float>& view, int numSamples)
{
    const int delay = paddingDelay;
    const int ringLength = paddingRing.getNumSamples();

    // The capacity leaves room for one block of the prepared size, so a delay
    // clamped to the capacity always passes this test.
    if (delay < 1 || delay + numSamples > ringLength)
        return;

    const int channels = juce::jmin (numChannels, paddingRing.getNumChannels());
    for (int ch = 0; ch < channels; ++ch)
    {
        auto* ring = paddingRing.getWritePointer (ch);
        auto* samples = view.getWritePointer (ch);
        int write = paddingWritePos;

        for (int i = 0; i < numSamples; ++i)
        {
            int read = write - delay;
            if (read < 0)
                read += ringLength;

            const float delayed = ring[read];
            ring[write] = samples[i];
            samples[i] = delayed;

            if (++write == ringLength)
                write = 0;
        }
    }

    paddingWritePos = (paddingWritePos + numSamples) % ringLength;
}
} // namespace zq
