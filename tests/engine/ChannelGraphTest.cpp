// One channel's chain: non-finite clearing per slot, latency padding, the
// insertion fade, the wiring that mirrors the chain, and node ids.

#include "RackTestSupport.h"

#include <cmath>
#include <limits>
#include <set>

namespace zq::test
{
namespace
{
class ChannelGraphChain : public RackFixture {};

// Puts a single 1.0 on channel 0 at stream sample 10 and silence everywhere else, so the arrival
// position that impulsePosition finds, minus 10, is the channel's whole delay.
float impulseAtTen (int channel, juce::int64 sample)
{
    return channel == 0 && sample == 10 ? 1.0f : 0.0f;
}

// The single non-zero sample of a stream, or -1.
int impulsePosition (const std::vector<float>& stream)
{
    // Stays -1 when every sample is zero, which tells an impulse that never arrived apart from one
    // that arrived smeared.
    int found = -1;
    for (size_t i = 0; i < stream.size(); ++i)
    {
        if (stream[i] != 0.0f)
        {
            // A second non-zero sample, or one that is not exactly 1.0, gives -2. Every expected
            // position is at least 10, so a doubled or scaled impulse can never match.
            if (found >= 0 || stream[i] != 1.0f)
                return -2;
            found = (int) i;
        }
    }
    return found;
}

//==============================================================================
struct NanCase
{
    const char* name;
    int width;
    // Passed on to insertTestPlugin for the NaN plug-in; the empty braces of the "Direct" cases
    // keep its defaults.
    SlotPluginOptions options;
};

class NonFiniteClearing : public ChannelGraphChain, public ::testing::WithParamInterface<NanCase> {};

TEST_P (NonFiniteClearing, IsClearedWhenTheSwitchIsOnAndPassesWhenOff)
{
    const auto c = GetParam();
    makeEngine (2, 2);
    engine->addChannel (c.width);
    // The Gain plug-in sits after the NaN slot, so the non-finite samples must pass through a
    // later slot before they reach the output.
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test NaN", c.options));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 3, "ZQ Test Gain"));

    std::atomic<bool> detection { true };
    // The engine reads the switch through this pointer, so setting `detection` later in the loop
    // takes effect on the next block without another call.
    engine->setNanInfDetectionFlag (&detection);

    // Going on, then off, then on again checks that clearing comes back after a block that let
    // non-finite samples through.
    for (const bool on : { true, false, true })
    {
        SCOPED_TRACE (on ? "switch on" : "switch off");
        detection = on;
        const auto out = runBlock (128);
        for (int o = 0; o < c.width; ++o)
        {
            if (on)
            {
                EXPECT_EQ (out.getMagnitude (o, 0, 128), 0.0f) << "the whole block of the slot is silenced";
            }
            else
            {
                // With the switch off, the first four samples of every output channel arrive as
                // NaN, +inf, -inf and a finite value, even after the Gain slot.
                EXPECT_TRUE (std::isnan (out.getSample (o, 0))) << o;
                EXPECT_TRUE (std::isinf (out.getSample (o, 1)) && out.getSample (o, 1) > 0.0f) << o;
                EXPECT_TRUE (std::isinf (out.getSample (o, 2)) && out.getSample (o, 2) < 0.0f) << o;
                EXPECT_TRUE (std::isfinite (out.getSample (o, 3))) << o;
            }
        }
    }
    // The pointer is cleared before `detection` leaves scope, so the engine is not left pointing
    // at a dead local.
    engine->setNanInfDetectionFlag (nullptr);
}

INSTANTIATE_TEST_SUITE_P (Layouts, NonFiniteClearing,
    ::testing::Values (NanCase { "StereoDirect", 2, {} },
                       NanCase { "MonoDirect", 1, {} },
                       NanCase { "MonoChannelStereoPluginAdapted", 1, { false, false, false } },
                       NanCase { "StereoChannelMonoPluginAdapted", 2, { false, true, true } }),
    [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
struct PaddingCase
{
    const char* name;
    int reserve;
    bool latencyPlugin; // 64 samples
    int expectedPadding;
};

class LatencyPadding : public ChannelGraphChain, public ::testing::WithParamInterface<PaddingCase> {};

TEST_P (LatencyPadding, DelaysTheChannelByExactlyItsReserve)
{
    const auto c = GetParam();
    makeEngine (2, 2, 48000.0, 128);
    engine->addChannel (1);
    if (c.latencyPlugin)
    {
        ASSERT_TRUE (insertTestPlugin (*engine, 0, 2, "ZQ Test Latency"));
    }

    channel (0).graph->setLatencyReserve (c.reserve);
    // Padding is the reserve less the plug-in's latency, never below 0. For example, a reserve of
    // 300 with the 64-sample plug-in gives 236, and a reserve of 40 gives 0.
    EXPECT_EQ (channel (0).graph->paddingDelay, c.expectedPadding);

    const int totalDelay = c.expectedPadding + (c.latencyPlugin ? 64 : 0);
    // Six blocks of 128 samples hold 768 samples, which is enough for the latest arrival, at 10 +
    // 300.
    EXPECT_EQ (impulsePosition (runStream (6, 128, 0, impulseAtTen)), 10 + totalDelay);
}

INSTANTIATE_TEST_SUITE_P (Cases, LatencyPadding,
    ::testing::Values (PaddingCase { "ReserveAlone", 100, false, 100 },
                       PaddingCase { "ReserveLongerThanABlock", 300, false, 300 },
                       PaddingCase { "ReserveToppingUpAPlugin", 300, true, 236 },
                       PaddingCase { "PluginLongerThanTheReserve", 40, true, 0 },
                       PaddingCase { "NoReserve", 0, true, 0 }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (ChannelGraphChain, PaddingIsTheReserveLessTheSlotLatencies)
{
    makeEngine (2, 2);
    engine->addChannel (2);

    // The environment variable is read when each Latency plug-in is inserted, giving slot 0 a
    // latency of 200 and slot 3 a latency of 300.
    for (const auto& [slot, latency] : { std::pair { 0, "200" }, std::pair { 3, "300" } })
    {
        setenv ("ZQ_TEST_LATENCY_SAMPLES", latency, 1);
        ASSERT_TRUE (insertTestPlugin (*engine, 0, slot, "ZQ Test Latency"));
    }
    // Unset so that plug-ins inserted later get the plug-in's default latency.
    unsetenv ("ZQ_TEST_LATENCY_SAMPLES");

    auto& graph = *channel (0).graph;
    // 1000 - 200 - 300 = 500.
    graph.setLatencyReserve (1000);
    EXPECT_EQ (graph.paddingDelay, 500);

    channel (0).slots[3].bypassed = true;
    channel (0).applySlotBypass (3);
    graph.setLatencyReserve (1000);
    EXPECT_EQ (graph.paddingDelay, 500) << "a bypassed plug-in's latency still counts";

    // Unloading the slot recomputes the padding at once, with no new setLatencyReserve call: 1000
    // - 200 = 800.
    channel (0).unloadSlot (3);
    EXPECT_EQ (graph.paddingDelay, 800);
    // A negative reserve is stored as 0, and the padding follows it to 0.
    graph.setLatencyReserve (-5);
    EXPECT_EQ (graph.latencyReserve, 0);
    EXPECT_EQ (graph.paddingDelay, 0);
}

// The largest padding the ring can hold must also be applied: a reserve
// clamped to the ring's capacity delays the channel by exactly that capacity,
// also at the largest block size.
TEST_F (ChannelGraphChain, ClampedReserveIsAppliedInFullAndLogged)
{
    makeEngine (2, 2, 48000.0, 256);
    engine->addChannel (1);
    auto& graph = *channel (0).graph;
    const int capacity = graph.getPaddingCapacity();
    // The test pins the ring capacity for 48 kHz and 256-sample blocks.
    EXPECT_EQ (capacity, 48008);

    CapturedLog log;
    graph.setLatencyReserve (1000000);
    EXPECT_EQ (graph.paddingDelay, capacity);
    // The message loop runs for up to 50 ms before the log is read, so a line posted through it
    // has time to arrive.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (50);
    EXPECT_TRUE (log.hasLine ("[Latency] reserve 1000000 samples exceeds the padding buffer; clamping to 48008"))
        << log.text();

    // 48008 / 256 + 2 = 189 blocks, or 48384 samples, which reaches past sample 10 + 48008.
    const auto stream = runStream (capacity / 256 + 2, 256, 0, impulseAtTen);
    EXPECT_EQ (impulsePosition (stream), 10 + capacity);
}

// A padding that fitted the ring at a higher sample rate must be clamped to
// the smaller ring after a change to a lower rate, not silently dropped.
TEST_F (ChannelGraphChain, PaddingIsReclampedWhenTheSampleRateFalls)
{
    makeEngine (2, 2, 96000.0, 128);
    engine->addChannel (1);
    auto& graph = *channel (0).graph;
    // 90000 samples fit the ring prepared at 96 kHz.
    graph.setLatencyReserve (90000);
    EXPECT_EQ (graph.paddingDelay, 90000);

    // At 48 kHz the ring is smaller, so the padding falls to its capacity while the wanted reserve
    // is kept.
    engine->prepareToPlay (48000.0, 128);
    EXPECT_EQ (graph.paddingDelay, graph.getPaddingCapacity());
    EXPECT_EQ (graph.latencyReserve, 90000) << "the wanted latency stays for a later rise";

    const auto stream = runStream (graph.paddingDelay / 128 + 2, 128, 0, impulseAtTen);
    EXPECT_EQ (impulsePosition (stream), 10 + graph.paddingDelay);

    // Back at 96 kHz the kept reserve fits again and the full 90000 returns.
    engine->prepareToPlay (96000.0, 128);
    EXPECT_EQ (graph.paddingDelay, 90000);
}

// A device that restarts with a larger block: every slot plug-in must be
// prepared for it before it gets one, or it writes past its buffers.
TEST_F (ChannelGraphChain, SlotPluginsArePreparedForALargerBlockAfterARestart)
{
    makeEngine (2, 2, 48000.0, 32);
    engine->addChannel (1);
    for (int s = 0; s < ChannelGraph::numSlots; ++s)
        ASSERT_TRUE (insertTestPlugin (*engine, 0, s, "ZQ Test Gain"));
    runBlock (32);

    // The stats are looked up by plug-in name, so the counts add up over all the Gain instances in
    // the slots.
    auto* stats = statsOf ("ZQ Test Gain");
    ASSERT_NE (stats, nullptr);
    const auto preparedBefore = stats->prepareCount.load();

    for (const int blockSize : { 256, 64, 256 })
    {
        engine->prepareToPlay (48000.0, blockSize);
        EXPECT_EQ (stats->lastPreparedBlockSize.load(), blockSize);

        // Each Gain slot halves the signal, as the fade test below shows, so 0.5 / 32 is the 0.5
        // input after every slot.
        const auto out = runBlock (blockSize, [] (int, juce::int64) { return 0.5f; });
        for (int i = 0; i < blockSize; ++i)
            ASSERT_EQ (out.getSample (0, i), 0.5f / 32.0f) << "block " << blockSize << " sample " << i;
    }
    // Each of the three restarts prepares every slot exactly once.
    EXPECT_EQ (stats->prepareCount.load(), preparedBefore + 3 * ChannelGraph::numSlots);
}

//==============================================================================
TEST_F (ChannelGraphChain, InsertedPluginHoldsThenFadesIn)
{
    makeEngine (2, 2, 48000.0, 128);
    engine->addChannel (1);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    auto& graph = *channel (0).graph;
    ASSERT_EQ (graph.crossfadeLength, 480);

    // A bypassed slot's fade waits.
    graph.crossfadeRemaining[0] = 1000;
    channel (0).slots[0].bypassed = true;
    channel (0).applySlotBypass (0);
    // While the slot is bypassed, a block leaves the countdown untouched.
    runBlock (128);
    EXPECT_EQ (graph.crossfadeRemaining[0].load(), 1000);
    channel (0).slots[0].bypassed = false;
    channel (0).applySlotBypass (0);

    const auto start = samplePosition;
    // Nine blocks of 128 samples give 1152 samples, which covers the 1000-sample countdown.
    const auto stream = runStream (9, 128, 0);
    EXPECT_EQ (graph.crossfadeRemaining[0].load(), 0);

    for (int i = 0; i < (int) stream.size(); ++i)
    {
        const float dry = testSignal (0, start + i);
        const int untilFull = 1000 - i;
        // While 480 or more samples remain, the output is dry; after that the wet gain ramps
        // linearly. For example, at i = 760, 240 samples remain, so the gain is 0.5 and the output
        // is 0.75 of the dry signal; from i = 1000 only the halved signal is heard.
        float gain = untilFull >= 480 ? 0.0f : (untilFull > 0 ? 1.0f - (float) untilFull / 480.0f : 1.0f);
        ASSERT_EQ (stream[(size_t) i], dry + gain * (0.5f * dry - dry)) << i;
    }
    EXPECT_EQ (stream[520], testSignal (0, start + 520)) << "the last sample of the hold";
    EXPECT_EQ (stream[1000], 0.5f * testSignal (0, start + 1000)) << "fully faded in";
}

TEST_F (ChannelGraphChain, WiringMirrorsTheChain)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 2, "ZQ Test Sidechain"));
    auto& graph = *channel (0).graph;
    using C = juce::AudioProcessorGraph::Connection;
    const auto gain = graph.slotNodeIds[1];
    const auto side = graph.slotNodeIds[2];

    for (int ch = 0; ch < 2; ++ch)
    {
        // The empty slots 0, 3 and 4 have no node in the path, so the input meter feeds slot 1
        // directly and slot 2 feeds the mute.
        EXPECT_TRUE (graph.isConnected (C { { graph.audioInputNodeId, ch }, { graph.inputMeterNodeId, ch } }));
        EXPECT_TRUE (graph.isConnected (C { { graph.inputMeterNodeId, ch }, { gain, ch } }));
        EXPECT_TRUE (graph.isConnected (C { { gain, ch }, { side, ch } }));
        EXPECT_TRUE (graph.isConnected (C { { side, ch }, { graph.muteNodeId, ch } }));
        EXPECT_TRUE (graph.isConnected (C { { graph.muteNodeId, ch }, { graph.outputMeterNodeId, ch } }));
        EXPECT_TRUE (graph.isConnected (C { { graph.outputMeterNodeId, ch }, { graph.audioOutputNodeId, ch } }));
        // Slot 2 of a stereo channel: work channels 6 and 7 feed its sidechain bus.
        EXPECT_TRUE (graph.isConnected (C { { graph.audioInputNodeId, 6 + ch }, { side, 2 + ch } }));
    }
    EXPECT_EQ (graph.slotBusInfo[2].mainInputs, 2);
    EXPECT_EQ (graph.slotBusInfo[2].sidechainInputs, 2);

    channel (0).unloadSlot (1);
    // Unloading slot 1 rewires its neighbours directly to each other.
    EXPECT_TRUE (graph.isConnected (C { { graph.inputMeterNodeId, 0 }, { side, 0 } }));
    ASSERT_TRUE (channel (0).moveSlot (2, 4));
    // At slot 4 the sidechain bus is fed from work channel 10, and the link from channel 6 that
    // served slot 2 is gone.
    EXPECT_TRUE (graph.isConnected (C { { graph.audioInputNodeId, 10 }, { graph.slotNodeIds[4], 2 } }));
    EXPECT_FALSE (graph.isConnected (C { { graph.audioInputNodeId, 6 }, { graph.slotNodeIds[4], 2 } }));
}

TEST_F (ChannelGraphChain, NodeIdsNeverRepeatAcrossGraphs)
{
    makeEngine (4, 4);
    engine->addChannel (1);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Gain"));
    // Inserting into an occupied slot creates a node with a new id rather than reusing the old
    // one.
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Gain")); // replaces: a new id

    // A graph outside the engine is included so that uniqueness is checked across every graph, not
    // just within one engine.
    ChannelGraph standalone (2);
    std::set<juce::uint32> ids;
    size_t total = 0;
    for (auto* graph : { channel (0).graph.get(), channel (1).graph.get(), &standalone })
    {
        for (auto* node : graph->getNodes())
        {
            ids.insert (node->nodeID.uid);
            ++total;
        }
    }
    // Fewer unique ids than nodes would mean two graphs handed out the same uid.
    EXPECT_EQ (ids.size(), total);
    // The two channels each have one plug-in node; the standalone graph has none, so it counts one
    // node fewer.
    EXPECT_EQ (total, 7u + 7u + 6u);
    EXPECT_EQ (ids.count (0u), 0u);
}

TEST (ChannelGraphNonFiniteScan, FindsNaNAndInfinityAnywhereAndNothingElse)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case
    {
        int length, position;
        float value;
        bool found;
    };

    // The bad value goes to channel 1, often in the last sample of buffers of odd lengths, so the
    // scan has to reach the end of every channel. The largest float, the smallest denormal and
    // negative zero are all finite and must not count.
    for (const auto c : { Case { 1, 0, nan, true }, Case { 7, 6, -inf, true }, Case { 8, 7, inf, true },
                          Case { 9, 8, nan, true }, Case { 17, 16, nan, true }, Case { 64, 33, -nan, true },
                          Case { 9, 8, std::numeric_limits<float>::max(), false },
                          Case { 9, 8, std::numeric_limits<float>::denorm_min(), false },
                          Case { 9, 8, -0.0f, false }, Case { 0, 0, 0.0f, false } })
    {
        juce::AudioBuffer<float> buffer (2, c.length);
        buffer.clear();
        if (c.length > 0)
            buffer.setSample (1, c.position, c.value);
        EXPECT_EQ (ChannelGraph::hasNonFiniteSamples (buffer), c.found) << c.length << " at " << c.position;
    }
    // A buffer with no channels and no samples has nothing non-finite.
    EXPECT_FALSE (ChannelGraph::hasNonFiniteSamples (juce::AudioBuffer<float>()));
}
} // namespace
} // namespace zq::test

namespace zq::test
{
namespace
{
// A bare processor with a stereo output, an optional stereo main input and
// an optional key input bus, for the key-input test.
struct KeyBus
{
    bool present = false;
    juce::AudioChannelSet layout;
    // Passed as the enabled-by-default flag of the key bus.
    bool onByDefault = true;
};

// Only the bus layout matters to the test, so every other override does nothing.
class BusesOnlyProcessor : public juce::AudioProcessor
{
public:
    BusesOnlyProcessor (bool mainInput, KeyBus key) : juce::AudioProcessor (makeBuses (mainInput, key)) {}

    // The key bus is added after the main input, so when there is no main input the key becomes
    // the first input bus.
    static BusesProperties makeBuses (bool mainInput, KeyBus key)
    {
        BusesProperties buses;
        if (mainInput)
            buses = buses.withInput ("In", juce::AudioChannelSet::stereo());
        if (key.present)
            buses = buses.withInput ("Key", key.layout, key.onByDefault);
        return buses.withOutput ("Out", juce::AudioChannelSet::stereo());
    }

    const juce::String getName() const override { return "BusesOnly"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}
};

TEST (ChannelGraphKeyInput, TakesASidechainOnlyThroughASecondInputBusWithChannels)
{
    using CS = juce::AudioChannelSet;
    const struct
    {
        const char* name;
        bool mainInput;
        KeyBus key;
        bool expected;
    } cases[] = {
        { "main input only", true, {}, false },
        { "mono key", true, { true, CS::mono() }, true },
        // A key bus that starts switched off still has its default layout.
        { "key off by default", true, { true, CS::stereo(), false }, true },
        { "key without channels", true, { true, CS::disabled() }, false },
        { "no input at all", false, {}, false },
    };
    for (const auto& c : cases)
    {
        // These bare processors need no JUCE initialiser; the initialiser is created only for the
        // test plug-ins loaded below.
        BusesOnlyProcessor processor (c.mainInput, c.key);
        EXPECT_EQ (ChannelGraph::takesSidechainInput (processor), c.expected) << c.name;
    }

    juce::ScopedJuceInitialiser_GUI gui;
    // The real test plug-ins are checked the same way, agreeing with the sidechain bus the wiring
    // test above connects to.
    EXPECT_TRUE (ChannelGraph::takesSidechainInput (*createTestPlugin ("ZQ Test Sidechain")));
    EXPECT_FALSE (ChannelGraph::takesSidechainInput (*createTestPlugin ("ZQ Test Gain")));
}
} // namespace
} // namespace zq::test
