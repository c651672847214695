#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <memory>

namespace zq
{
class ChannelMuteProcessor;
class PeakMeterProcessor;

// The processing chain of one rack channel: input meter, five insert slots,
// latency padding, mute and output meter, in that order.
//
// It is a framework processor graph so that the framework keeps the nodes and
// a wiring that mirrors the chain (editors, node properties and ids rely on
// that), but it runs a block by itself, calling the node processors one after
// the other on one buffer. That lets it adapt the channel's signal to each
// plug-in's buses, feed sidechains, silence non-finite output, time each slot
// and delay the chain to a fixed latency without the framework's renderer.
class ChannelGraph : public juce::AudioProcessorGraph
{
public:
    static constexpr int numSlots = 5;
    static constexpr int sidechainChannelsPerSlot = 2;
    static constexpr int sidechainChannels = numSlots * sidechainChannelsPerSlot;

    // How a slot's plug-in spreads its channels over its buses.
    struct SlotBusInfo
    {
        int totalInputs = 0;     // all input buses
        int mainInputs = 0;      // input bus 0 (0 without input bus)
        int sidechainInputs = 0; // totalInputs - mainInputs
        int totalOutputs = 0;    // all output buses
        int mainOutputs = 0;     // output bus 0 (0 without output bus)
    };

    explicit ChannelGraph (int numChannels);
    ~ChannelGraph() override;

    const juce::String getName() const override;
    void prepareToPlay (double sampleRate, int blockSize) override;
    void setPlayHead (juce::AudioPlayHead* newPlayHead) override;
    void releaseResources() override;
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessorGraph::processBlock;

    // Structural changes: message thread, the caller holds the rack engine's
    // lock; each takes this graph's callback lock inside.
    // Both hand back the node that left the slot (null when it was empty).
    // It may hold the last reference to its plug-in: the caller drops it
    // after releasing its locks, so a plug-in whose destructor faults or
    // hangs never does so with the audio locks held.
    [[nodiscard]] juce::AudioProcessorGraph::Node::Ptr setSlotPlugin (int slot, std::unique_ptr<juce::AudioProcessor> processor);
    [[nodiscard]] juce::AudioProcessorGraph::Node::Ptr clearSlot (int slot);
    void swapSlots (int a, int b);
    void setLatencyReserve (int samples);

    // Keeps a slot's plug-in off the block road while the message thread
    // calls it outside the rack engine's lock (a bypassed slot's parameter
    // flush), and lets it back on. Holding returns once no block is inside
    // the plug-in: it waits for the block that runs the slot to leave it,
    // never the other way round, so it takes no lock the audio thread
    // takes. A slot that takes a new plug-in, or is emptied, is let go.
    void holdSlotOffBlockRoad (int slot) noexcept;
    // The same, giving up after boundMs when a block stays inside the
    // plug-in (one stuck in its process call): false, and nothing is held.
    [[nodiscard]] bool holdSlotOffBlockRoadWithin (int slot, int boundMs) noexcept;
    void releaseSlotToBlockRoad (int slot) noexcept;

    // Message thread: waits until blocks have run the slot's plug-in `count`
    // more times. False at once when no block ran lately (the audio is not
    // running), and when none runs the slot within a few blocks' time.
    bool waitForSlotBlocks (int slot, int count) const;

    Node::Ptr getSlotNode (int slot) const;
    PeakMeterProcessor* getInputMeter() const;
    PeakMeterProcessor* getOutputMeter() const;
    ChannelMuteProcessor* getMuteProcessor() const;

    // Whether a plug-in takes a key input: a second input bus whose default
    // layout has at least one channel. The slot's sidechain button shows by
    // this test.
    static bool takesSidechainInput (const juce::AudioProcessor& processor);

    // Whether a plug-in in a slot hears its key: that bus is switched on with
    // at least one channel. One that offers a key but refused every layout
    // with it on does not, and a route into it reaches nothing.
    static bool hearsSidechainInput (const juce::AudioProcessor& processor);

    // True when some sample has all exponent bits set (NaN or +-infinity).
    static bool hasNonFiniteSamples (const juce::AudioBuffer<float>& buffer);

    // The padding ring's room for a delay: the ring less one block of the
    // largest size a block may have.
    int getPaddingCapacity() const;

    const int numChannels;

    NodeID audioInputNodeId, audioOutputNodeId, midiInputNodeId;
    NodeID inputMeterNodeId, outputMeterNodeId, muteNodeId;
    std::array<NodeID, numSlots> slotNodeIds {}; // uid 0 = empty slot

    Node::Ptr inputMeterNode, outputMeterNode, muteNode;
    std::array<Node::Ptr, numSlots> slotNodes;
    std::array<SlotBusInfo, numSlots> slotBusInfo {};

    // The latency the channel should keep (Live Mode), and the padding that
    // tops the slots' own latency up to it.
    int latencyReserve = 0;
    int paddingDelay = 0;

    // Per slot: samples left of the insertion hold and fade-in.
    std::atomic<int> crossfadeRemaining[numSlots] {};
    // Per slot, who has the plug-in (see holdSlotOffBlockRoad): nobody, the
    // block that runs it, or the message thread that holds it off the road.
    enum SlotTenure : int
    {
        slotFree = 0,
        slotInBlock = 1,
        slotHeldOff = 2
    };
    std::atomic<int> slotTenure[numSlots] {};
    // Per slot: blocks that ran its plug-in; and when the last block ended
    // (fast ticks, 0 before the first).
    std::atomic<juce::uint32> slotBlocksRun[numSlots] {};
    std::atomic<juce::int64> lastBlockEnd { 0 };
    int crossfadeLength = 480;

    // Per slot: smoothed and peak processing time in percent of the block.
    std::atomic<float> slotLoadPercent[numSlots] {};
    std::atomic<float> slotPeakLoadPercent[numSlots] {};

    // The rack's NaN/Inf switch and slot-timing switch; null = no check and
    // timing on respectively.
    const std::atomic<bool>* nanInfSwitch = nullptr;
    const std::atomic<bool>* slotTimingSwitch = nullptr;

    // Whether the next block times its slots (the switch, read now).
    bool timesSlots() const noexcept
    {
        return slotTimingSwitch == nullptr || slotTimingSwitch->load (std::memory_order_relaxed);
    }

    // Fast ticks (platform::FastTicks) from before the first slot to the end
    // of the last one in the last block, -1 when that block was not timed. Written by the thread
    // that ran the block; the rack engine takes it as the channel task's cost
    // rather than reading the clock twice more.
    juce::int64 lastBlockTicks = -1;

private:
    struct SlotTiming;
    class NoDenormals;

    static NodeID takeNextNodeId();

    void createIoNodes();
    void createMeterAndMuteNodes();
    void rebuildConnections();
    void connectChain (NodeID from, NodeID to);
    void disconnectChain (NodeID from, NodeID to);
    void connectSlotExtras (int slot);
    NodeID previousNodeBefore (int slot) const;
    NodeID nextNodeAfter (int slot) const;
    static SlotBusInfo busInfoOf (const juce::AudioProcessor& processor);
    int scratchChannelsNeeded() const;
    void sizeScratchBuffers (int blockSize);
    void prepareNodeProcessor (juce::AudioProcessor& processor);
    void updateLatencyPadding();

    // What one slot runs with in one block: no processor when it is skipped.
    struct SlotRun
    {
        juce::AudioProcessor* processor = nullptr;
        SlotBusInfo bus;
    };
    SlotRun slotRunFor (int slot);
    void processSlot (int slot, const SlotRun& run, juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& view,
                      juce::MidiBuffer& midi, bool nanCheck, bool timing, juce::int64& timingMark,
                      double loadPerTick);
    bool processDirect (juce::AudioProcessor& processor, juce::AudioBuffer<float>& view,
                        juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing);
    bool processAdapted (int slot, juce::AudioProcessor& processor, const SlotBusInfo& bus,
                         juce::AudioBuffer<float>& buffer, juce::AudioBuffer<float>& view,
                         juce::MidiBuffer& midi, bool nanCheck, SlotTiming& timing);
    void applySlotCrossfade (int slot, int remaining, juce::AudioBuffer<float>& view, int numSamples);
    void applyLatencyPadding (juce::AudioBuffer<float>& view, int numSamples);
    bool isSlotBypassed (int slot) const;
    SlotBusInfo currentBusInfo (int slot, const juce::AudioProcessor& processor) const;
    void refreshSlotRoad (int slot);

    // What the block road reads of an occupied slot, kept beside the node so
    // that a block neither goes through the node nor asks the plug-in for its
    // bypass parameter again. Written with the slot, under the graph lock.
    struct SlotRoad
    {
        juce::AudioProcessor* processor = nullptr;
        juce::AudioProcessorParameter* bypass = nullptr;
    };
    std::array<SlotRoad, numSlots> slotRoad {};
    // The fixed nodes' processors, for the same reason; they live as long as
    // the graph. Typed, so their calls go straight to the known classes.
    PeakMeterProcessor* inputMeterProcessor = nullptr;
    PeakMeterProcessor* outputMeterProcessor = nullptr;
    ChannelMuteProcessor* muteProcessor = nullptr;
    // The rate the graph was prepared with and its play head, beside the
    // other fields a block reads.
    double blockRate = 48000.0;
    juce::AudioPlayHead* blockPlayHead = nullptr;

    juce::AudioBuffer<float> paddingRing;
    int paddingWritePos = 0;
    juce::AudioBuffer<float> dryCopy;
    juce::AudioBuffer<float> slotScratch;

    // What the scratch buffers were sized for on the message thread; the
    // audio path never grows them.
    int scratchCapacityChannels = 0;
    int scratchCapacitySamples = 0;
    int preparedBlockSize = 256;
    bool prepared = false;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ChannelGraph)
};
} // namespace zq
