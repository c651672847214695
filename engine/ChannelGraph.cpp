/*
 * Builds one channel as a juce::AudioProcessorGraph: input, input meter, a fixed row of plug-in
 * slots, mute, output meter and output. The constructor creates the fixed nodes and wires them.
 * setSlotPlugin, clearSlot and swapSlots change slots under the graph's callback lock. They keep
 * the per-slot caches (node ids, bus info, the slot road, crossfade and tenure) in step, rewire
 * the nearest occupied neighbours and recompute the latency padding. Per slot, the message thread
 * claims a free slot by switching slotTenure to slotHeldOff and hands it back with
 * releaseSlotToBlockRoad. waitForSlotBlocks polls a slot's block counter until enough blocks have
 * run.
 */
#include "engine/ChannelGraph.h"

#include "engine/ChannelMuteProcessor.h"
#include "engine/PeakMeterProcessor.h"
#include "platform/FastTicks.h"

#include <chrono>
#include <thread>

namespace zq
{
namespace
{
// Node ids are unique across every graph of the run, so a node id alone names
// one plug-in instance (editor windows and their properties rely on that).
std::atomic<juce::uint32> nodeIdCounter { 1 };
} // namespace

// Any count other than 2 gives mono, so 6 becomes 1; the input bus also carries sidechainChannels
// extra channels after the main ones.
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

    // If the layout is refused, the channel counts are set directly; either way the graph starts
    // at 48000 Hz and 256 samples until it is prepared.
    if (setBusesLayout (layout))
        setRateAndBufferSizeDetails (48000.0, 256);
    else
        setPlayConfigDetails (numChannels + sidechainChannels, numChannels, 48000.0, 256);

    // The fixed nodes must exist before rebuildConnections wires them.
    createIoNodes();
    createMeterAndMuteNodes();
    rebuildConnections();
}

ChannelGraph::~ChannelGraph()
{
    // The buffers are freed and the held node pointers dropped first, so clear() removes nodes no
    // member still refers to.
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
    // The atomic fetch_add gives each call a different id, even when graphs are built on different
    // threads.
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

    // static_cast holds here because these nodes were just made from exactly these types.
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
    // Channel ch connects to channel ch: a stereo pair gets two connections.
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

    // A plug-in's sidechain comes from its slot's band of graph-input channels past the main ones:
    // in slot 2 of a stereo channel it starts at 2 + 2 × sidechainChannelsPerSlot. It feeds the
    // plug-in's channels that follow its main inputs, up to the smaller of the two widths.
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

    // Every fixed and slot node is cut loose first, so no link from an older order survives.
    for (auto id : { audioInputNodeId, inputMeterNodeId, outputMeterNodeId, muteNodeId, audioOutputNodeId, midiInputNodeId })
        disconnectNode (id);
    for (const auto& node : slotNodes)
        if (node != nullptr)
            disconnectNode (node->nodeID);

    connectChain (audioInputNodeId, inputMeterNodeId);

    NodeID previous = inputMeterNodeId;
    // Empty slots are skipped, so the chain joins the nearest occupied slots directly.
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
    // The nearest occupied slot below, or the input meter if there is none.
    for (int s = slot - 1; s >= 0; --s)
        if (slotNodes[(size_t) s] != nullptr)
            return slotNodes[(size_t) s]->nodeID;
    return inputMeterNodeId;
}

juce::AudioProcessorGraph::NodeID ChannelGraph::nextNodeAfter (int slot) const
{
    // The nearest occupied slot above, or the mute node if there is none.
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
    // An empty slot caches null for both pointers.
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
    // Everything past the main bus counts as sidechain: 4 inputs with a 2-channel main bus give 2.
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

    // Moving the node out empties the slot, so refreshSlotRoad drops the cached pointers before
    // the node is removed.
    auto oldNode = std::move (slotNodes[(size_t) slot]);
    refreshSlotRoad (slot);
    slotTenure[slot].store (slotFree, std::memory_order_release);
    // Removing the old node also removes its links; an empty slot instead had a direct
    // previous-to-next link to cut.
    if (oldNode != nullptr)
        removeNode (oldNode->nodeID);
    else
        disconnectChain (previous, next);

    auto node = addNode (std::move (processor), takeNextNodeId());
    // If addNode fails, the neighbours are joined again and the old node is still returned.
    if (node == nullptr)
    {
        slotNodeIds[(size_t) slot] = {};
        slotBusInfo[(size_t) slot] = {};
        connectChain (previous, next);
        updateLatencyPadding();
        return oldNode;
    }

    // An unprepared graph prepares the plug-in later with the rest of its nodes.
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
    // The returned pointer keeps the old plug-in alive until the caller lets it go.
    return oldNode;
}

juce::AudioProcessorGraph::Node::Ptr ChannelGraph::clearSlot (int slot)
{
    // Checked before the lock is taken, so an empty slot costs nothing.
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
    // The per-slot state is swapped along with the nodes, so crossfade and tenure stay with their
    // plug-in; the full rewire follows because the order changed.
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
    // Each try gives up after 1000 ms, and the loop tries again, so this returns only once the
    // hold is taken.
    while (! holdSlotOffBlockRoadWithin (slot, 1000))
    {
    }
}

bool ChannelGraph::holdSlotOffBlockRoadWithin (int slot, int boundMs) noexcept
{
    // An out-of-range slot has nothing to hold, so it counts as held.
    if (slot < 0 || slot >= numSlots)
        return true;
    const auto giveUpAt = std::chrono::steady_clock::now() + std::chrono::milliseconds (boundMs);
    for (;;)
    {
        int tenure = slotFree;
        // The claim succeeds only from slotFree, and a slot already held off also counts.
        // compare_exchange_weak may fail spuriously, so any other value sleeps 50 µs and retries
        // until the bound.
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
    // Only a held-off slot goes back to free; any other tenure is left as it is.
    slotTenure[slot].compare_exchange_strong (tenure, slotFree, std::memory_order_release);
}

// A block's time twice over and a margin for a loaded machine: a block
// later than that is not coming.
bool ChannelGraph::waitForSlotBlocks (int slot, int count) const
{
    if (slot < 0 || slot >= numSlots)
        return false;
    const double blockSeconds = blockRate > 0.0 ? (double) preparedBlockSize / blockRate : 0.0;
    // 256 samples at 48000 Hz give 2 × 5.333 + 20 = 30.67 ms of patience.
    const auto patience = (juce::int64) ((2.0 * blockSeconds + 0.02) * platform::FastTicks::ticksPerSecond());
    const auto lastEnd = lastBlockEnd.load (std::memory_order_relaxed);
    // With no block ever finished, or none within the patience, the call returns false at once
    // instead of waiting.
    if (lastEnd == 0 || platform::FastTicks::now() - lastEnd > patience)
        return false;

    const auto first = slotBlocksRun[slot].load (std::memory_order_acquire);
    const auto deadline = platform::FastTicks::now() + (juce::int64) count * patience;
    // The unsigned difference still counts correctly when the counter wraps; waiting for 3 blocks
    // allows 3 × patience.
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
    // A negative reserve is clamped to 0.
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
    // dynamic_cast gives null if the node holds another type.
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
    // Checks whether the plug-in offers a key bus at all, by its default layout.
    if (processor.getBusCount (true) < 2)
        return false;
    const auto* keyBus = processor.getBus (true, 1);
    return keyBus != nullptr && keyBus->getDefaultLayout().size() >= 1;
}

bool ChannelGraph::hearsSidechainInput (const juce::AudioProcessor& processor)
{
    // Checks whether the key bus has at least one channel now, that is, whether it is switched on.
    return processor.getBusCount (true) >= 2 && processor.getChannelCountOfBus (true, 1) >= 1;
}
} // namespace zq
