// Structural operations on the rack's channel list: adding on the first free
// physical channels, removing with the other channels' routes renumbered,
// and the global mute-enable lock.

#include "RackTestSupport.h"

namespace zq::test
{
namespace
{
// Exercises the rack engine's structural channel operations on engines built fresh by the
// fixture's makeEngine, which takes counts of device inputs and outputs, and driven by runBlock
// and runStream. Each test adds channels of a given width through engine->addChannel and reads
// them back through channel(i). It then checks four things: where a new channel lands, what
// removing channels does to the others' sidechain routes and plug-in nodes, how the global mute
// lock turns per-channel marks into real mutes with a ramp, and how meter peaks are taken and
// held. The onPluginNodeRemoved hook is set to count or record removed nodes and cleared before
// the test's locals go out of scope.
class RackChannelOperations : public RackFixture {};

TEST_F (RackChannelOperations, NewChannelsTakeTheFirstFreeInputsAndOutputs)
{
    makeEngine (8, 8);
    engine->addChannel (2);
    engine->addChannel (2);
    // Channels 0 and 1 first sit on inputs and outputs 0-1 and 2-3; moving channel 1 to input 4
    // frees inputs 2-3 but leaves its outputs 2-3 taken.
    channel (1).setFirstInputChannel (4);

    // So the next stereo channel takes inputs 2-3 and, with outputs 0-3 busy, outputs 4-5; inputs
    // and outputs are searched independently.
    EXPECT_EQ (engine->addChannel (2), 2);
    EXPECT_EQ (channel (2).firstInputCh, 2);
    EXPECT_EQ (channel (2).firstOutputCh, 4);

    // The mono channel then finds inputs 0-5 and outputs 0-5 occupied and takes 6 on both sides;
    // its default name is the first input counted from 1.
    EXPECT_EQ (engine->addChannel (1), 3);
    EXPECT_EQ (channel (3).firstInputCh, 6);
    EXPECT_EQ (channel (3).firstOutputCh, 6);
    EXPECT_EQ (channel (3).getDefaultName(), "7");
    EXPECT_TRUE (channel (3).graph->getInputMeter()->active.load());
}

TEST_F (RackChannelOperations, ChannelWithoutFreePhysicalChannelsIsMadeAndLogged)
{
    struct Case
    {
        const char* name;
        int inputs, outputs;
        std::vector<int> existingWidths;
        int movedFirstInputOfChannel0;
        int width;
        int expectedIn, expectedOut;
        const char* expectedLog; // empty: no log line
    };

    // Traces: on 2 inputs a stereo channel after a stereo one finds no input pair and gets input
    // -1 with outputs 2-3, logged as output 3 (one-based). With a mono channel moved to input 1 on
    // 3 inputs, pair 0-1 overlaps it and input 2 cannot start a pair, so the channel has no input
    // and takes output 1. A 1x1 device leaves nothing for a second mono channel. A mono channel
    // moved to input 5, past a 2-input device, frees input 0, and the new channel takes output 1
    // without a log line.
    const Case cases[] = {
        { "StereoAfterStereoOnTwoInputs", 2, 4, { 2 }, 0, 2, -1, 2,
          "RackEngine: no free physical channels for 2-ch channel - creating channel with no input / output 3" },
        { "StereoNeverOnTheLastInput", 3, 8, { 1 }, 1, 2, -1, 1,
          "RackEngine: no free physical channels for 2-ch channel - creating channel with no input / output 2" },
        { "MonoWithNothingFree", 1, 1, { 1 }, 0, 1, -1, -1,
          "RackEngine: no free physical channels for 1-ch channel - creating channel with no input / no output" },
        { "MonoBesideAChannelPastTheDevice", 2, 2, { 1 }, 5, 1, 0, 1, "" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        makeEngine (c.inputs, c.outputs);
        for (int w : c.existingWidths)
            engine->addChannel (w);
        // A value of 0 leaves channel 0 on input 0, where addChannel placed it.
        channel (0).setFirstInputChannel (c.movedFirstInputOfChannel0);

        // The capture starts only now so that lines logged while the existing channels were added
        // do not count.
        CapturedLog log;
        const int index = engine->addChannel (c.width);
        EXPECT_EQ (channel (index).firstInputCh, c.expectedIn);
        EXPECT_EQ (channel (index).firstOutputCh, c.expectedOut);
        // A meter is active exactly when its side has a physical channel, so -1 must leave it
        // inactive.
        EXPECT_EQ (channel (index).graph->getInputMeter()->active.load(), c.expectedIn >= 0);
        EXPECT_EQ (channel (index).graph->getOutputMeter()->active.load(), c.expectedOut >= 0);
        // An empty expectation demands that no line at all was logged, not merely that a
        // particular line is absent.
        if (std::string (c.expectedLog).empty())
        {
            EXPECT_TRUE (log.lines().empty()) << log.text();
        }
        else
        {
            EXPECT_TRUE (log.hasLine (c.expectedLog)) << log.text();
        }
    }
}

// Sets up three channels whose sidechain routes point across each other. Removing channel 0 must
// drop the routes that named it, shift the routes that named higher channels down by one, report
// only the removed channel's plug-in node, and keep the shifted route carrying the right audio.
TEST_F (RackChannelOperations, RemovingAChannelRenumbersTheOtherChannelsRoutes)
{
    makeEngine (6, 6);
    engine->addChannel (1); // 0: input 0
    engine->addChannel (1); // 1: input 1, gain 0.5
    engine->addChannel (2); // 2: inputs 2-3, sidechain plug-in
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 4, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 2, 0, "ZQ Test Sidechain"));
    // setSidechainSource returns an empty string when the route is accepted. Slot 1 of channel 1
    // listens to channel 0's output.
    ASSERT_EQ (channel (1).setSidechainSource (1, { 0, RackChannel::tapOutput }), "");
    ASSERT_EQ (channel (2).setSidechainSource (0, { 1, RackChannel::tapOutput }), "");
    ASSERT_EQ (channel (2).setSidechainSource (3, { 0, RackChannel::tapInput }), "");

    std::vector<juce::uint32> removedNodes;
    engine->onPluginNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID id, bool) { removedNodes.push_back (id.uid); };
    const auto channel0Plugin = channel (0).slots[4].nodeId;

    // After removal the old channels 1 and 2 become 0 and 1.
    ASSERT_TRUE (engine->removeChannel (0));
    ASSERT_EQ (engine->channels.size(), 2u);
    EXPECT_EQ (removedNodes, std::vector<juce::uint32> { channel0Plugin });

    // Old channel 1 lost its route to the removed channel.
    EXPECT_EQ (channel (0).slots[1].scSource, -1);
    // The tap kind stays as it was even though the source was cleared to -1.
    EXPECT_EQ (channel (0).slots[1].scTap, RackChannel::tapOutput);
    // Old channel 2 still names old channel 1, now index 0, with its tap.
    EXPECT_EQ (channel (1).slots[0].scSource, 0);
    EXPECT_EQ (channel (1).slots[0].scTap, RackChannel::tapOutput);
    // Its route to the removed channel is gone.
    EXPECT_EQ (channel (1).slots[3].scSource, -1);
    // The flag stays set because the renumbered route still taps an output.
    EXPECT_TRUE (engine->outputTapInUse.load());

    // Only indices 0 and 1 exist now; an index past the end and a negative one are both refused.
    EXPECT_FALSE (engine->removeChannel (2));
    EXPECT_FALSE (engine->removeChannel (-1));

    // The renumbered route still carries the right channel's output.
    auto levels = [] (int ch, juce::int64 sample) { return ch == 1 ? 0.25f * (float) (1 + sample / 128) : 0.0f; };
    // The first block primes the output tap; per the messages below, the sidechain delivers the
    // previous block's output.
    runBlock (128, levels);
    const auto out = runBlock (128, levels);
    // 0.25 times the old channel 1's gain of 0.5, heard through the sidechain plug-in on output 2.
    EXPECT_EQ (out.getSample (2, 0), 0.5f * 0.25f) << "old channel 1's previous output through its gain";
    EXPECT_EQ (out.getSample (1, 0), 0.5f * 0.5f) << "old channel 1 itself, heard on output 1";
    // The callback captures removedNodes by reference, so it must not outlive this test.
    engine->onPluginNodeRemoved = nullptr;
}

TEST_F (RackChannelOperations, RemovingAllChannelsLeavesASilentRack)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    ASSERT_EQ (engine->addChannel (1), 1);
    // The route makes outputTapInUse true before removal, so the later false reading shows that
    // removeAllChannels clears it.
    ASSERT_EQ (channel (1).setSidechainSource (0, { 0, RackChannel::tapOutput }), "");

    int removed = 0;
    engine->onPluginNodeRemoved = [&] (juce::AudioProcessorGraph::NodeID, bool) { ++removed; };
    engine->removeAllChannels();
    // One plug-in was loaded, so exactly one node removal is reported.
    EXPECT_EQ (removed, 1);
    EXPECT_TRUE (engine->channels.empty());
    EXPECT_FALSE (engine->outputTapInUse.load());
    EXPECT_EQ (runBlock (128).getMagnitude (0, 128), 0.0f);

    // With the list empty, indices and physical channels start over from 0.
    EXPECT_EQ (engine->addChannel (2), 0);
    EXPECT_EQ (channel (0).firstInputCh, 0);
    EXPECT_GT (runBlock (128).getMagnitude (0, 128), 0.0f);
    engine->onPluginNodeRemoved = nullptr;
}

TEST_F (RackChannelOperations, MuteEnableEngagesAndReleasesEveryMarkedChannel)
{
    makeEngine (4, 4);
    for (int c = 0; c < 3; ++c)
        engine->addChannel (1);

    // Marks set while the lock is off must not reach the mute processors, as the loop below
    // checks.
    channel (0).setMuted (true);
    channel (2).setMuted (true);
    for (int c = 0; c < 3; ++c)
        EXPECT_FALSE (channel (c).graph->getMuteProcessor()->muted.load()) << "no mute while the lock is off";

    auto ones = [] (int, juce::int64) { return 1.0f; };
    // Unmuted channel 0 passes the constant 1.0 unchanged.
    EXPECT_EQ (runBlock (128, ones).getSample (0, 127), 1.0f);

    engine->setMuteEnabled (true);
    EXPECT_TRUE (channel (0).graph->getMuteProcessor()->muted.load());
    EXPECT_FALSE (channel (1).graph->getMuteProcessor()->muted.load());
    EXPECT_TRUE (channel (2).graph->getMuteProcessor()->muted.load());

    // The run for output 0, which channel 0 feeds, is taken over four 128-sample blocks right
    // after the lock engages.
    const auto ramp = runStream (4, 128, 0, ones);
    EXPECT_LT (ramp[0], 1.0f);
    // The fade spans 384 samples, so index 382 is the last that may still be above zero and index
    // 383 onward must be exactly 0.
    EXPECT_GT (ramp[382], 0.0f) << "8 ms at 48 kHz is 384 samples";
    for (size_t i = 383; i < ramp.size(); ++i)
        ASSERT_EQ (ramp[i], 0.0f) << i;

    const auto block = runBlock (128, ones);
    EXPECT_EQ (block.getMagnitude (0, 0, 128), 0.0f);
    EXPECT_EQ (block.getMagnitude (2, 0, 128), 0.0f);
    // Channel 1 is not marked, so it is unaffected by the lock.
    EXPECT_EQ (block.getSample (1, 64), 1.0f);

    // Channel 1 marked muted while the lock is on is muted at once.
    channel (1).setMuted (true);
    EXPECT_TRUE (channel (1).graph->getMuteProcessor()->muted.load());

    engine->setMuteEnabled (false);
    for (int c = 0; c < 3; ++c)
        EXPECT_FALSE (channel (c).graph->getMuteProcessor()->muted.load());
    // Releasing the lock clears the processors but not the channels' own muted flags.
    EXPECT_TRUE (channel (0).muted) << "the channel keeps its mark";

    // The release is followed on output 2, which channel 2 feeds, and must reach exactly 1.0 from
    // index 383 on, mirroring the fade-out.
    const auto release = runStream (4, 128, 2, ones);
    EXPECT_GT (release[0], 0.0f);
    EXPECT_LT (release[382], 1.0f);
    for (size_t i = 383; i < release.size(); ++i)
        ASSERT_EQ (release[i], 1.0f) << i;

    engine->setMuteEnabled (true);
    EXPECT_TRUE (channel (0).graph->getMuteProcessor()->muted.load()) << "switching the lock on again engages the marks";
}

// Channel 0 is mono with a gain of 0.5 in slot 0; channel 1 is stereo on inputs 1-2 with no
// output, so its output meter must stay inactive.
TEST_F (RackChannelOperations, MetersHoldTheRightPeaks)
{
    makeEngine (4, 4, 48000.0, 128);
    engine->addChannel (1);                 // input 0, output 0
    engine->addChannel (2);                 // inputs 1-2, outputs 1-2
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    channel (1).setFirstOutputChannel (-1); // processed, not heard

    auto* inputMeter = channel (0).graph->getInputMeter();
    auto* outputMeter = channel (0).graph->getOutputMeter();
    auto* stereoOutMeter = channel (1).graph->getOutputMeter();
    ASSERT_NE (inputMeter, nullptr);
    EXPECT_FALSE (stereoOutMeter->active.load());

    // The spike is at absolute sample 17, so it falls only in the first block: -1.0 on input 0 and
    // 0.75 on the others.
    auto loud = [] (int ch, juce::int64 i) { return i == 17 ? (ch == 0 ? -1.0f : 0.75f) : 0.0f; };
    runBlock (128, loud);
    // The peak is the magnitude, so -1.0 reads as 1.0.
    EXPECT_EQ (inputMeter->peak[0].load(), 1.0f);
    EXPECT_EQ (inputMeter->peak[1].load(), 1.0f) << "a mono channel shows its peak on both sides";
    EXPECT_EQ (outputMeter->peak[0].load(), 0.5f) << "after the gain";
    EXPECT_EQ (channel (1).graph->getInputMeter()->peak[0].load(), 0.75f);
    EXPECT_EQ (stereoOutMeter->peak[0].load(), 0.0f) << "an inactive meter does not move";

    auto half = [] (int, juce::int64 i) { return i % 128 == 3 ? 0.5f : 0.0f; };
    runBlock (128, half);
    // The second block's 0.5 is lower than the held 1.0 times the per-block decay, so the peak
    // follows the decayed value, which is still above 0.99.
    EXPECT_EQ (inputMeter->peak[0].load(), juce::jmax (1.0f * inputMeter->decay, 0.5f));
    EXPECT_GT (inputMeter->decay, 0.99f);

    // Removing the input turns the meter off, and from then on its peak neither decays nor rises
    // across blocks.
    channel (0).setFirstInputChannel (-1);
    EXPECT_FALSE (inputMeter->active.load());
    const float held = inputMeter->peak[0].load();
    runBlock (128, loud);
    EXPECT_EQ (inputMeter->peak[0].load(), held);
}
} // namespace
} // namespace zq::test
