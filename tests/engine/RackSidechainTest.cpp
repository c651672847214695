// Sidechain feeds between channels: another channel's input of the same block
// (tap 0) or its output after its plug-ins from the previous block (tap 1).

#include "RackTestSupport.h"

namespace zq::test
{
namespace
{
constexpr int blockSize = 128;

// Every input channel holds one level per block, so a one-block delay is
// visible as the previous block's level.
float levelPerBlock (int channel, juce::int64 sample)
{
    const auto block = sample / blockSize;
    return channel == 0 || channel == 1 ? 0.0f : 0.0625f * (float) (channel - 1) + 0.125f * (float) (block % 7);
}

class RackSidechain : public RackFixture
{
protected:
    // Channel 0: stereo on inputs 0-1 with the sidechain plug-in in slot 2
    // (its sidechain is read from work channels 6 and 7).
    // Channel 1: mono on input 2 with a gain of 0.5.
    // Channel 2: stereo on inputs 3-4, empty.
    void SetUp() override
    {
        makeEngine (6, 6, 48000.0, blockSize);
        engine->addChannel (2);
        engine->addChannel (1);
        engine->addChannel (2);
        ASSERT_EQ (channel (2).firstInputCh, 3);
        ASSERT_TRUE (insertTestPlugin (*engine, 0, 2, "ZQ Test Sidechain"));
        ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Gain"));
    }
};

TEST_F (RackSidechain, InputTapOfAMonoChannelFeedsBothSidechainChannelsInTheSameBlock)
{
    ASSERT_EQ (channel (0).setSidechainSource (2, { 1, RackChannel::tapInput }), "");
    EXPECT_FALSE (engine->outputTapInUse.load());

    for (int b = 0; b < 4; ++b)
    {
        const auto start = samplePosition;
        const auto out = runBlock (blockSize, levelPerBlock);
        const float side = levelPerBlock (2, start);
        EXPECT_EQ (out.getSample (0, 5), side) << b;
        EXPECT_EQ (out.getSample (1, 5), side) << b;
    }
    EXPECT_GT (statsOf ("ZQ Test Sidechain")->lastSidechainPeak.load(), 0.0f);
}

// The sidechain channels are cleared only after a route wrote into them: once
// the route is gone they must be silent over the whole length a route wrote,
// also in a longer block after a shorter one.
TEST_F (RackSidechain, ARemovedRouteLeavesTheSidechainSilentAlsoInALongerBlock)
{
    ASSERT_EQ (channel (0).setSidechainSource (2, { 1, RackChannel::tapInput }), "");
    const auto heard = runBlock (blockSize, levelPerBlock);
    ASSERT_NE (heard.getMagnitude (0, 0, blockSize), 0.0f);

    ASSERT_EQ (channel (0).setSidechainSource (2, { -1, RackChannel::tapOutput }), "");
    for (const int n : { blockSize / 2, blockSize, blockSize })
    {
        const auto out = runBlock (n, levelPerBlock);
        EXPECT_EQ (out.getMagnitude (0, 0, n), 0.0f) << n;
        EXPECT_EQ (out.getMagnitude (1, 0, n), 0.0f) << n;
    }
}

TEST_F (RackSidechain, InputTapOfAStereoChannelFeedsLeftAndRight)
{
    ASSERT_EQ (channel (0).setSidechainSource (2, { 2, RackChannel::tapInput }), "");
    const auto start = samplePosition;
    const auto out = runBlock (blockSize, levelPerBlock);
    EXPECT_EQ (out.getSample (0, 0), levelPerBlock (3, start));
    EXPECT_EQ (out.getSample (1, 0), levelPerBlock (4, start));
}

TEST_F (RackSidechain, OutputTapHearsTheSourceAfterItsPluginsOneBlockLate)
{
    ASSERT_EQ (channel (0).setSidechainSource (2, { 1, RackChannel::tapOutput }), "");
    EXPECT_TRUE (engine->outputTapInUse.load());

    float previousOutput = 0.0f;
    for (int b = 0; b < 5; ++b)
    {
        const auto start = samplePosition;
        const auto out = runBlock (blockSize, levelPerBlock);
        for (int i = 0; i < blockSize; ++i)
        {
            ASSERT_EQ (out.getSample (0, i), previousOutput) << "block " << b << " sample " << i;
            ASSERT_EQ (out.getSample (1, i), previousOutput);
        }
        EXPECT_EQ (out.getSample (2, 0), 0.5f * levelPerBlock (2, start)) << "the source channel after its gain";
        previousOutput = 0.5f * levelPerBlock (2, start);
    }
}

TEST_F (RackSidechain, RoutesThatWouldFeedBackAreRefused)
{
    // Channel 1 already takes channel 0's output.
    ASSERT_EQ (channel (1).setSidechainSource (3, { 0, RackChannel::tapOutput }), "");

    EXPECT_EQ (channel (0).setSidechainSource (2, { 1, RackChannel::tapOutput }),
               "This routing would create a feedback loop between channels");
    EXPECT_EQ (channel (0).slots[2].scSource, -1) << "a refused route leaves the slot unchanged";

    // Through a third channel as well.
    ASSERT_EQ (channel (2).setSidechainSource (0, { 1, RackChannel::tapOutput }), "");
    EXPECT_EQ (channel (0).setSidechainSource (2, { 2, RackChannel::tapOutput }),
               "This routing would create a feedback loop between channels");

    EXPECT_EQ (channel (0).setSidechainSource (2, { 0, RackChannel::tapOutput }), "Cannot sidechain a channel from itself");
    EXPECT_EQ (channel (0).setSidechainSource (2, { 0, RackChannel::tapInput }), "Cannot sidechain a channel from itself");
    EXPECT_EQ (channel (0).setSidechainSource (5, { 1, RackChannel::tapInput }), "Invalid slot index");

    // An input tap never makes a loop.
    EXPECT_EQ (channel (0).setSidechainSource (2, { 1, RackChannel::tapInput }), "");
    EXPECT_EQ (channel (0).slots[2].scSource, 1);
    EXPECT_EQ (channel (0).slots[2].scTap, RackChannel::tapInput);

    // A source past the channel list is stored as no route, without error.
    EXPECT_EQ (channel (0).setSidechainSource (2, { 9, RackChannel::tapOutput }), "");
    EXPECT_EQ (channel (0).slots[2].scSource, -1);
    EXPECT_EQ (channel (0).slots[2].scTap, RackChannel::tapOutput);
}

TEST_F (RackSidechain, FeedbackLoopAnswersFollowOnlyOutputRoutes)
{
    struct Case
    {
        int target, source;
        bool loop;
    };

    ASSERT_EQ (channel (1).setSidechainSource (0, { 0, RackChannel::tapOutput }), "");
    ASSERT_EQ (channel (2).setSidechainSource (0, { 0, RackChannel::tapInput }), "");

    for (const auto c : { Case { 1, 1, true }, Case { 0, 1, true }, Case { 1, 0, false }, Case { 0, 2, false },
                          Case { -1, 0, false }, Case { 0, 7, false }, Case { 7, 7, true } })
        EXPECT_EQ (engine->wouldCreateFeedbackLoop (c.target, c.source), c.loop) << c.target << " <- " << c.source;
}

TEST_F (RackSidechain, RouteToAChannelThatDoesNotExistIsSkipped)
{
    // The restore roads write routes without testing them against the list.
    channel (0).slots[2].scSource = 7;
    channel (0).slots[2].scTap = RackChannel::tapOutput;
    engine->updateOutputTapInUse();

    const auto out = runBlock (blockSize, levelPerBlock);
    EXPECT_EQ (out.getMagnitude (0, 0, blockSize), 0.0f);

    EXPECT_TRUE (channel (0).validateSidechainRoute (2));
    EXPECT_EQ (channel (0).slots[2].scSource, -1);
}

TEST_F (RackSidechain, OwnOutputTapFeedsTheChannelWithItsPreviousBlock)
{
    // Stored directly, as a restore may; the block road treats it as any
    // other output route.
    channel (0).slots[2].scSource = 0;
    channel (0).slots[2].scTap = RackChannel::tapOutput;
    engine->updateOutputTapInUse();

    auto constantLeft = [] (int ch, juce::int64) { return ch == 0 ? 0.25f : 0.0f; };
    EXPECT_EQ (runBlock (blockSize, constantLeft).getSample (0, 0), 0.25f);
    EXPECT_EQ (runBlock (blockSize, constantLeft).getSample (0, 0), 0.5f);
    EXPECT_EQ (runBlock (blockSize, constantLeft).getSample (0, 0), 0.75f);
}
} // namespace
} // namespace zq::test

namespace zq::test
{
namespace
{
// A slot dropped or Alt-copied onto another, and a whole channel copied,
// carry the source slot's route: it passes the checks the sidechain menu
// applies, and a refused one is dropped with a log line.
TEST_F (RackSidechain, ACopiedSlotsRoutePassesTheSameChecks)
{
    CapturedLog log;
    ASSERT_EQ (channel (0).setSidechainSource (2, { 2, RackChannel::tapOutput }), "");
    const auto fromChannel2 = channel (0).saveSlotToXml (2);
    ASSERT_NE (fromChannel2, nullptr);
    auto fromChannel0 = std::make_unique<juce::XmlElement> (*fromChannel2);
    fromChannel0->setAttribute ("scSource", 0);

    struct Case
    {
        const char* what;
        int channel, slot;
        const juce::XmlElement& element;
        int expectedSource;
        const char* refusal; // in the log line; null when the route stands
    };
    const Case cases[] = {
        { "onto the channel it listens to", 2, 0, *fromChannel2, -1, "Cannot sidechain a channel from itself" },
        { "closing a loop of output taps", 2, 1, *fromChannel0, -1,
          "This routing would create a feedback loop between channels" },
        { "a route that is fine", 1, 1, *fromChannel0, 0, nullptr },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        log.clear();
        ASSERT_TRUE (channel (c.channel).restoreSlotFromXml (c.slot, c.element));
        EXPECT_EQ (channel (c.channel).slots[(size_t) c.slot].scSource, c.expectedSource);
        if (c.refusal != nullptr)
        {
            EXPECT_TRUE (log.hasLine ("RackChannel: slot " + juce::String (c.slot + 1) + " - sidechain from channel "
                                      + juce::String (c.element.getIntAttribute ("scSource") + 1) + " dropped: "
                                      + c.refusal))
                << log.text();
        }
    }

    // A whole channel copied onto the one its route listens to.
    log.clear();
    channel (2).copySlotsFrom (channel (0));
    EXPECT_EQ (channel (2).slots[2].scSource, -1);
    EXPECT_TRUE (log.contains ("Cannot sidechain a channel from itself")) << log.text();
}
} // namespace
} // namespace zq::test
