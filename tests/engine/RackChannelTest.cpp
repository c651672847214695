// The rack channel's own operations: names, physical channels, bypass,
// inserting, unloading and moving slots.

#include "RackTestSupport.h"

namespace zq::test
{
namespace
{
// Exercises a single RackChannel on engines from the fixture. It checks how default and display
// names follow the first input and width, how the first-input and first-output setters normalise
// values and switch meters and audio, and how channel bypass overlays per-slot bypass flags. It
// also checks how inserting, replacing and unloading plug-ins report removed nodes through
// onPluginNodeRemoved and keep sidechain routes, and when moveSlot swaps two slots or refuses.
// Audio checks compare runBlock output with testSignal at the same absolute sample position, read
// from samplePosition before the block.
class RackChannelModel : public RackFixture {};

TEST_F (RackChannelModel, DefaultNameComesFromTheFirstInputOnly)
{
    makeEngine (8, 8);
    engine->addChannel (1);
    engine->addChannel (2);

    struct Case
    {
        int channel, firstIn, firstOut;
        const char* expected;
    };
    // The cases run in sequence on the same two channels. A mono channel on input 0 is "1"
    // whatever its output, a stereo channel on input 4 is "5-6", and without an input the name
    // gives only the width, even when an output is set.
    for (const auto c : { Case { 0, 0, 5, "1" }, Case { 0, 2, 0, "3" }, Case { 1, 4, 0, "5-6" },
                          Case { 1, 2, -1, "3-4" }, Case { 1, -1, 0, "(stereo, no IO)" },
                          Case { 0, -1, -1, "(mono, no IO)" } })
    {
        channel (c.channel).setFirstInputChannel (c.firstIn);
        channel (c.channel).setFirstOutputChannel (c.firstOut);
        EXPECT_EQ (channel (c.channel).getDefaultName(), c.expected);
        EXPECT_EQ (channel (c.channel).getDisplayName(), c.expected);
    }

    channel (0).setName ("Kick");
    EXPECT_EQ (channel (0).getDisplayName(), "Kick");
    // An empty name falls back to the default name, which is the state the last case left.
    channel (0).setName ({});
    EXPECT_EQ (channel (0).getDisplayName(), "(mono, no IO)");
}

TEST_F (RackChannelModel, PhysicalChannelsDriveTheMeters)
{
    makeEngine (4, 4);
    engine->addChannel (2);
    auto& c = channel (0);

    c.setFirstInputChannel (-1);
    EXPECT_FALSE (c.graph->getInputMeter()->active.load());
    EXPECT_EQ (c.firstInputCh, -1);
    // Any negative input is stored as -1.
    c.setFirstInputChannel (-7);
    EXPECT_EQ (c.firstInputCh, -1) << "any negative channel means none";
    c.setFirstInputChannel (2);
    EXPECT_TRUE (c.graph->getInputMeter()->active.load());

    c.setFirstOutputChannel (-1);
    EXPECT_FALSE (c.graph->getOutputMeter()->active.load());
    // Without an output the channel is processed but nothing reaches the device.
    EXPECT_EQ (runBlock (128).getMagnitude (0, 128), 0.0f);
    c.setFirstOutputChannel (0);
    EXPECT_TRUE (c.graph->getOutputMeter()->active.load());
    const auto start = samplePosition;
    // The stereo channel on inputs 2-3 now feeds outputs 0-1, so output 0 carries input 2's
    // signal.
    EXPECT_EQ (runBlock (128).getSample (0, 5), testSignal (2, start + 5));
}

TEST_F (RackChannelModel, ChannelBypassCoversEverySlotAndKeepsTheSlotsOwnFlags)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 2, "ZQ Test Gain"));
    auto& c = channel (0);

    // Dividing output by input at one sample gives the total gain on the left side; two gains of
    // 0.5 give 0.25.
    auto leftGain = [this] {
        const auto start = samplePosition;
        return runBlock (128).getSample (0, 9) / testSignal (0, start + 9);
    };
    EXPECT_EQ (leftGain(), 0.25f);

    // Setting the flag alone does nothing; applySlotBypass pushes it onto the node.
    c.slots[2].bypassed = true;
    c.applySlotBypass (2);
    EXPECT_TRUE (c.getSlotNode (2)->isBypassed());
    EXPECT_EQ (leftGain(), 0.5f);

    // Channel bypass reaches every slot's node and leaves the slots' own flags untouched.
    c.setChannelBypassed (true);
    EXPECT_TRUE (c.getSlotNode (0)->isBypassed());
    EXPECT_EQ (leftGain(), 1.0f);

    // A plug-in that arrives in a bypassed channel is bypassed too.
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 4, "ZQ Test Gain"));
    EXPECT_TRUE (c.getSlotNode (4)->isBypassed());
    EXPECT_EQ (leftGain(), 1.0f);

    // Lifting channel bypass restores each slot's own state: slots 0 and 4 play and slot 2 stays
    // bypassed, so the gain is again 0.5 times 0.5.
    c.setChannelBypassed (false);
    EXPECT_FALSE (c.getSlotNode (0)->isBypassed());
    EXPECT_TRUE (c.getSlotNode (2)->isBypassed()) << "its own flag stays";
    EXPECT_EQ (leftGain(), 0.25f);
}

TEST_F (RackChannelModel, InsertingAndUnloadingReportTheNodeThatGoes)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    auto& c = channel (0);
    std::vector<juce::uint32> removed;
    engine->onPluginNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID id, bool) { removed.push_back (id.uid); };

    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Gain"));
    const auto first = c.slots[1].nodeId;
    EXPECT_NE (first, 0u);
    // The slot's stored node id matches the id the channel's graph keeps for that slot.
    EXPECT_EQ (first, c.graph->slotNodeIds[1].uid);
    EXPECT_EQ (c.getSlotPluginName (1), "ZQ Test Gain");
    EXPECT_EQ (c.getSlotDescription (1).name, "ZQ Test Gain");
    EXPECT_TRUE (removed.empty());

    c.slots[1].bypassed = true;
    c.applySlotBypass (1);
    ASSERT_EQ (c.setSidechainSource (1, { -1, RackChannel::tapOutput }), "");
    // Replacing a loaded slot reports the old node before the new one is in place and clears the
    // slot's bypass flag.
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Latency"));
    EXPECT_EQ (removed, std::vector<juce::uint32> { first }) << "the replaced plug-in's windows close first";
    EXPECT_FALSE (c.slots[1].bypassed);
    EXPECT_EQ (c.getSlotPluginName (1), "ZQ Test Latency");

    engine->addChannel (1);
    // Channel 1 exists only after the addChannel above, so this route to its input is accepted.
    ASSERT_EQ (c.setSidechainSource (1, { 1, RackChannel::tapInput }), "");
    const auto second = c.slots[1].nodeId;
    c.unloadSlot (1);
    EXPECT_EQ (removed.back(), second);
    EXPECT_EQ (c.slots[1].nodeId, 0u);
    EXPECT_EQ (c.getSlotNode (1), nullptr);
    EXPECT_TRUE (c.getSlotPluginName (1).isEmpty());
    EXPECT_TRUE (c.getSlotDescription (1).name.isEmpty());
    EXPECT_EQ (c.slots[1].scSource, 1) << "the route survives the unload";
    // With the latency plug-in gone the graph needs no padding delay.
    EXPECT_EQ (c.graph->paddingDelay, 0);

    const auto start = samplePosition;
    EXPECT_EQ (runBlock (128).getSample (1, 3), testSignal (1, start + 3)) << "an empty slot passes";

    const auto count = removed.size();
    // Unloading an empty slot or an index outside 0-4 reports nothing.
    c.unloadSlot (1);
    c.unloadSlot (7);
    c.unloadSlot (-1);
    EXPECT_EQ (removed.size(), count);
    EXPECT_EQ (c.getSlotNode (9), nullptr);
    EXPECT_TRUE (c.getSlotDescription (-2).name.isEmpty());
    // Slot 5 is outside the five slots, so the insert is refused.
    EXPECT_FALSE (c.insertPluginInstance (5, makeSlotPlugin ("ZQ Test Gain", 2, 48000.0, 128), cachedDescription ("ZQ Test Gain")));

    engine->onPluginNodeRemoved = nullptr;
}

TEST_F (RackChannelModel, MovingSwapsTwoSlotsUnlessOneCarriesARoute)
{
    makeEngine (4, 4);
    engine->addChannel (2);
    engine->addChannel (2);
    auto& c = channel (0);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 3, "ZQ Test Latency"));
    c.slots[1].bypassed = true;
    const auto gainNode = c.slots[1].nodeId;
    const auto latencyNode = c.slots[3].nodeId;

    // Moving a slot onto itself succeeds, while an index outside 0-4 on either side is refused.
    EXPECT_TRUE (c.moveSlot (2, 2));
    EXPECT_FALSE (c.moveSlot (1, 5));
    EXPECT_FALSE (c.moveSlot (-1, 0));

    // A move is a swap, and the bypass flag and description travel with the node.
    ASSERT_TRUE (c.moveSlot (1, 3));
    EXPECT_EQ (c.slots[3].nodeId, gainNode);
    EXPECT_EQ (c.slots[1].nodeId, latencyNode);
    EXPECT_TRUE (c.slots[3].bypassed);
    EXPECT_FALSE (c.slots[1].bypassed);
    EXPECT_EQ (c.slots[3].description.name, "ZQ Test Gain");
    EXPECT_EQ (c.getSlotPluginName (1), "ZQ Test Latency");

    // Moving onto an empty slot leaves the source slot empty with node id 0.
    ASSERT_TRUE (c.moveSlot (0, 1)) << "onto an empty slot";
    EXPECT_EQ (c.slots[0].nodeId, latencyNode);
    EXPECT_EQ (c.slots[1].nodeId, 0u);

    // Once slot 3 carries a route, moves involving it are refused in both directions and leave the
    // slots as they were.
    ASSERT_EQ (c.setSidechainSource (3, { 1, RackChannel::tapInput }), "");
    EXPECT_FALSE (c.moveSlot (1, 3));
    EXPECT_FALSE (c.moveSlot (3, 1));
    EXPECT_EQ (c.slots[3].nodeId, gainNode) << "a refused move changes nothing";
}
} // namespace
} // namespace zq::test
