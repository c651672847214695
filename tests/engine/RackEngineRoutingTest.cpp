// The block road of the rack engine: device inputs into the channels by their
// first input channel, the five slots in series, the sum into the device
// outputs by each channel's first output channel.

#include "RackTestSupport.h"

#include <chrono>
#include <thread>

namespace zq::test
{
namespace
{
// Checks the audio path of processBlock across channels, slots and device outputs using the
// fixture's runBlock, which feeds testSignal per input and returns the device buffer.
// Parameterised suites cover routing of an empty channel and how a slot adapts channel width to a
// plug-in's buses. Single tests cover summing into shared outputs, silence when the callback lock
// is busy or the device is lost, and block sizes that change between callbacks. They also cover
// MIDI delivery, the tempo play head, ordering of channel tasks by cost, and blocks processed on
// another thread while the device restarts.
struct RouteCase
{
    const char* name;
    int inputs, outputs, width, firstIn, firstOut;
};

class EmptyChannelRouting : public RackFixture, public ::testing::WithParamInterface<RouteCase> {};

TEST_P (EmptyChannelRouting, PassesItsInputsBitExactlyToItsOutputs)
{
    const auto c = GetParam();
    makeEngine (c.inputs, c.outputs);
    engine->addChannel (c.width);
    channel (0).setFirstInputChannel (c.firstIn);
    channel (0).setFirstOutputChannel (c.firstOut);

    // Three blocks show the routing holds at every sample position, not only for the first block.
    for (int block = 0; block < 3; ++block)
    {
        const auto start = samplePosition;
        const auto out = runBlock (128);
        for (int o = 0; o < deviceChannels; ++o)
        {
            // j is the channel's own lane feeding output o. Example: a stereo channel on input 7
            // of 8 gives j = 1 for output 1 and input 8, which does not exist, so only output 0 is
            // heard.
            const int j = o - c.firstOut;
            const bool routed = c.firstOut >= 0 && j >= 0 && j < c.width && c.firstIn >= 0 && c.firstIn + j < c.inputs;
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ (out.getSample (o, i), routed ? testSignal (c.firstIn + j, start + i) : 0.0f)
                    << "output " << o << " sample " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, EmptyChannelRouting,
    ::testing::Values (RouteCase { "MonoFirstToFirst", 2, 2, 1, 0, 0 },
                       RouteCase { "MonoFourthInputToSixthOutput", 8, 8, 1, 3, 5 },
                       RouteCase { "StereoToTheNextPair", 8, 8, 2, 0, 2 },
                       RouteCase { "StereoOnTheLastInputHearsOnlyItsLeft", 8, 8, 2, 7, 0 },
                       RouteCase { "StereoOnTheLastOutputIsHeardOnlyLeft", 8, 8, 2, 2, 7 },
                       RouteCase { "NoInputIsSilent", 4, 4, 2, -1, 0 },
                       RouteCase { "NoOutputIsNotHeard", 4, 4, 1, 0, -1 },
                       RouteCase { "InputPastTheDeviceIsSilent", 4, 4, 1, 9, 0 },
                       RouteCase { "ManyOutputs", 2, 40, 2, 0, 38 }),
    [] (const auto& info) { return std::string (info.param.name); });

class RackRouting : public RackFixture {};

TEST_F (RackRouting, ChannelsSharingOutputsAreSummed)
{
    makeEngine (8, 8);
    engine->addChannel (1); // input 0
    engine->addChannel (1); // input 1
    engine->addChannel (2); // inputs 2-3
    channel (0).setFirstOutputChannel (0);
    channel (1).setFirstOutputChannel (0);
    channel (2).setFirstOutputChannel (0);

    const auto out = runBlock (128);
    for (int i = 0; i < 128; ++i)
    {
        // Channels 0 and 1 are mono and channel 2's left side also lands on output 0, so the three
        // sum there; channel 2's right side, input 3, goes alone to output 1.
        ASSERT_EQ (out.getSample (0, i), testSignal (0, i) + testSignal (1, i) + testSignal (2, i));
        ASSERT_EQ (out.getSample (1, i), testSignal (3, i));
        ASSERT_EQ (out.getSample (2, i), 0.0f);
    }
}

TEST_F (RackRouting, GainInAllFiveSlotsOfMonoAndStereoChannels)
{
    makeEngine (4, 4);
    engine->addChannel (2);
    engine->addChannel (1);
    for (int c = 0; c < 2; ++c)
        for (int s = 0; s < 5; ++s)
            ASSERT_TRUE (insertTestPlugin (*engine, c, s, "ZQ Test Gain"));

    const auto out = runBlock (128);
    for (int i = 0; i < 128; ++i)
    {
        // Five gains of 0.5 in series give 0.5 to the fifth power, or 0.03125; the stereo channel
        // occupies outputs 0-1, the mono channel output 2, and output 3 is unused.
        ASSERT_EQ (out.getSample (0, i), testSignal (0, i) * 0.03125f);
        ASSERT_EQ (out.getSample (1, i), testSignal (1, i) * 0.03125f);
        ASSERT_EQ (out.getSample (2, i), testSignal (2, i) * 0.03125f);
        ASSERT_EQ (out.getSample (3, i), 0.0f);
    }
}

// How a slot adapts the channel to plug-ins whose buses differ from it.
struct AdaptCase
{
    const char* name;
    int width;
    const char* plugin;
    SlotPluginOptions options;
    // Returns the expected sample for a channel output from the left and right test inputs; a mono
    // channel reads only left.
    float (*expected) (int outputChannel, float left, float right);
};

class SlotBusAdaptation : public RackFixture, public ::testing::WithParamInterface<AdaptCase> {};

// The -3 dB factor, about 1/sqrt(2), applied when two sides are summed into one.
constexpr float minus3dB = 0.70710677f;

TEST_P (SlotBusAdaptation, ChannelGetsTheExpectedSignalBack)
{
    const auto c = GetParam();
    makeEngine (2, 2);
    engine->addChannel (c.width);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 1, c.plugin, c.options));

    for (int block = 0; block < 3; ++block)
    {
        const auto start = samplePosition;
        const auto out = runBlock (128);
        // Only the channel's own outputs are compared.
        for (int o = 0; o < c.width; ++o)
            for (int i = 0; i < 128; ++i)
                ASSERT_EQ (out.getSample (o, i), c.expected (o, testSignal (0, start + i), testSignal (1, start + i)))
                    << "output " << o << " sample " << i;
    }
}

INSTANTIATE_TEST_SUITE_P (Cases, SlotBusAdaptation,
    ::testing::Values (
        AdaptCase { "StereoGainOnMonoChannel", 1, "ZQ Test Gain", { false, false, false },
                    [] (int, float x, float) { return (0.5f * x + 0.5f * x) * minus3dB; } },
        AdaptCase { "MonoGainOnStereoChannel", 2, "ZQ Test Gain", { false, true, true },
                    [] (int, float l, float r) { return 0.5f * ((l + r) * minus3dB); } },
        AdaptCase { "AuxOutAllBusesOnMonoChannel", 1, "ZQ Test AuxOut", { true, true, false },
                    [] (int, float x, float) { return x; } },
        AdaptCase { "AuxOutAllBusesStereoMainOnMonoChannel", 1, "ZQ Test AuxOut", { true, false, false },
                    [] (int, float x, float) { return (x + x) * minus3dB; } },
        AdaptCase { "AuxOutAllBusesOnStereoChannel", 2, "ZQ Test AuxOut", { true, true, false },
                    [] (int o, float l, float r) { return o == 0 ? l : r; } },
        AdaptCase { "AuxOutDefaultBusesOnStereoChannel", 2, "ZQ Test AuxOut", { false, true, false },
                    [] (int o, float l, float r) { return o == 0 ? l : r; } }),
    [] (const auto& info) { return std::string (info.param.name); });

TEST_F (RackRouting, EmptyRackOrBusyLockGivesSilence)
{
    makeEngine (2, 2);
    auto out = runBlock (128);
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f) << "empty rack";

    engine->addChannel (2);
    juce::WaitableEvent locked, release;
    std::thread holder ([&] {
        // Holding the callback lock on another thread makes processBlock return silence instead of
        // waiting; the 20-second waits only bound the test if something hangs.
        const juce::ScopedLock sl (engine->getCallbackLock());
        locked.signal();
        release.wait (20000);
    });
    ASSERT_TRUE (locked.wait (20000));
    out = runBlock (128);
    release.signal();
    holder.join();
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f) << "lock held by another thread";

    out = runBlock (128);
    EXPECT_GT (out.getMagnitude (0, 128), 0.0f) << "audio again once the lock is free";
}

TEST_F (RackRouting, LostDeviceKeepsProcessingButHandsBackSilence)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    auto* stats = statsOf ("ZQ Test Gain");
    ASSERT_NE (stats, nullptr);

    // With the device marked lost, the plug-in still runs once per block but the buffer handed
    // back is zeroed.
    engine->deviceLost = true;
    const auto before = stats->processCount.load();
    const auto out = runBlock (128);
    EXPECT_EQ (stats->processCount.load(), before + 1);
    EXPECT_EQ (out.getMagnitude (0, 128), 0.0f);
}

// JACK can change the period between two callbacks without a new start; the
// engine must process every sample of a longer block without writing past
// the buffers it prepared for the announced size.
TEST_F (RackRouting, BlockSizeThatChangesBetweenCallbacksIsProcessedWhole)
{
    makeEngine (2, 2, 48000.0, 128);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));
    // The reserve delays the channel by 50 samples, which must carry across every block boundary
    // below.
    channel (0).graph->setLatencyReserve (50);

    std::vector<float> left;
    // 256, 1000, 129 and 300 exceed the 128 samples announced to makeEngine.
    for (const int size : { 64, 256, 1000, 32, 128, 129, 300 })
    {
        const auto out = runBlock (size);
        for (int i = 0; i < size; ++i)
            left.push_back (out.getSample (0, i));
    }

    // The concatenated left output must equal 0.5 times input 0 shifted by the 50-sample reserve,
    // with zeros before it.
    for (size_t t = 0; t < left.size(); ++t)
        ASSERT_EQ (left[t], t < 50 ? 0.0f : 0.5f * testSignal (0, (juce::int64) t - 50)) << t;
}

TEST_F (RackRouting, MidiReachesOnlyChannelsWithAPluginThatAcceptsIt)
{
    makeEngine (2, 2);
    engine->addChannel (1);
    engine->addChannel (1);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Midi"));
    ASSERT_TRUE (insertTestPlugin (*engine, 1, 0, "ZQ Test Gain"));
    // hasMidiPlugin is set only for the channel whose slot holds a plug-in that accepts MIDI.
    EXPECT_TRUE (channel (0).hasMidiPlugin);
    EXPECT_FALSE (channel (1).hasMidiPlugin);

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    midi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 64), 10);
    midi.addEvent (juce::MidiMessage::noteOff (1, 60), 100);

    auto* midiStats = statsOf ("ZQ Test Midi");
    auto* gainStats = statsOf ("ZQ Test Gain");
    ASSERT_NE (midiStats, nullptr);
    ASSERT_NE (gainStats, nullptr);
    const auto midiBefore = midiStats->midiEvents.load();
    const auto gainBefore = gainStats->midiEvents.load();

    runBlock (128, testSignal, &midi);
    // All three events reach the MIDI plug-in within the block, and the gain plug-in on the other
    // channel receives none.
    EXPECT_EQ (midiStats->midiEvents.load(), midiBefore + 3);
    EXPECT_EQ (gainStats->midiEvents.load(), gainBefore);

    channel (0).unloadSlot (0);
    // Unloading the only MIDI plug-in clears the flag.
    EXPECT_FALSE (channel (0).hasMidiPlugin);
}

TEST_F (RackRouting, SlotPluginsFollowTheTempoPlayHead)
{
    makeEngine (2, 2);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 3, "ZQ Test Tempo"));
    auto* stats = statsOf ("ZQ Test Tempo");
    ASSERT_NE (stats, nullptr);

    // The tempo is stored with release ordering and read by the plug-in during the next block.
    engine->tempoPlayHead.tempoBpm.store (133.5f, std::memory_order_release);
    runBlock (128);
    EXPECT_EQ (stats->lastBpm.load(), 133.5);
    EXPECT_EQ (stats->lastIsPlaying.load(), 1);

    engine->tempoPlayHead.tempoBpm.store (90.0f, std::memory_order_release);
    runBlock (128);
    EXPECT_EQ (stats->lastBpm.load(), 90.0);

    // The play head reports a fixed 4/4 time signature and gives neither a PPQ position nor a time
    // in samples.
    const auto position = engine->tempoPlayHead.getPosition();
    ASSERT_TRUE (position.hasValue());
    ASSERT_TRUE (position->getTimeSignature().hasValue());
    EXPECT_EQ (position->getTimeSignature()->numerator, 4);
    EXPECT_EQ (position->getTimeSignature()->denominator, 4);
    EXPECT_FALSE (position->getPpqPosition().hasValue());
    EXPECT_FALSE (position->getTimeInSamples().hasValue());
}

TEST_F (RackRouting, TasksRunLongestFirstAndKeepTheirOrderWhileCostsStay)
{
    makeEngine (8, 8);
    for (int c = 0; c < 4; ++c)
        engine->addChannel (1);

    runBlock (128);
    // The first block has equal costs, so the task order is the channel order.
    EXPECT_EQ (engine->getTaskOrder(), (std::vector<int> { 0, 1, 2, 3 })) << "equal costs keep the channel order";

    // Costs as the previous block left them; the next block orders by them.
    engine->taskCostMs[0] = 0.1f;
    engine->taskCostMs[1] = 0.5f;
    engine->taskCostMs[2] = 3.0f;
    engine->taskCostMs[3] = 0.5f;
    runBlock (128);
    // Orders by descending cost: 3.0 first, then the two 0.5 tasks with channel 1 before 3, then
    // 0.1.
    EXPECT_EQ (engine->getTaskOrder(), (std::vector<int> { 2, 1, 3, 0 })) << "ties go to the lower channel";

    // With lptEnabled false the order falls back to channel order whatever the costs.
    engine->lptEnabled = false;
    runBlock (128);
    EXPECT_EQ (engine->getTaskOrder(), (std::vector<int> { 0, 1, 2, 3 }));
}
} // namespace
} // namespace zq::test

namespace zq::test
{
namespace
{
// The dummy driver runs blocks on its own thread while the message thread may
// restart the device: preparing and releasing must never pull buffers from
// under a running block. Every block is either silent (lock busy, device
// released) or the channel's exact output.
TEST_F (RackRouting, BlocksOnAnotherThreadSurviveDeviceRestarts)
{
    // The gain of 0.5 in slot 0 makes every correct block exactly half of input 0.
    makeEngine (2, 2, 48000.0, 128);
    engine->addChannel (2);
    ASSERT_TRUE (insertTestPlugin (*engine, 0, 0, "ZQ Test Gain"));

    std::atomic<bool> stop { false };
    std::atomic<int> wrongBlocks { 0 }, heardBlocks { 0 }, silentBlocks { 0 };

    std::thread driver ([&] {
        const int sizes[] = { 64, 128, 256, 512 };
        // One buffer per size, cycled, so the block size changes on every callback.
        std::vector<juce::AudioBuffer<float>> devices;
        for (int size : sizes)
            devices.emplace_back (2, size);
        juce::MidiBuffer midi;

        // Runs until stop is set, but never fewer than 200 blocks.
        for (int b = 0; ! stop.load() || b < 200; ++b)
        {
            auto& device = devices[(size_t) b % devices.size()];
            // Only the left side is refilled each time, with positions restarting at 0, so the
            // expected output is the same for every block of a size.
            for (int i = 0; i < device.getNumSamples(); ++i)
                device.setSample (0, i, testSignal (0, i));
            engine->processBlock (device, midi);

            // A block counts as wrong when it is neither fully silent nor exactly the gain applied
            // to the input.
            const bool silent = device.getMagnitude (0, 0, device.getNumSamples()) == 0.0f;
            bool exact = true;
            for (int i = 0; i < device.getNumSamples() && exact; ++i)
                exact = device.getSample (0, i) == 0.5f * testSignal (0, i);
            (silent ? silentBlocks : exact ? heardBlocks : wrongBlocks).fetch_add (1);
        }
    });

    for (int cycle = 0; cycle < 60; ++cycle)
    {
        engine->releaseResources();
        // Alternates between 48 kHz and 44.1 kHz and steps the announced block size through 32,
        // 64, 128 and 256.
        engine->prepareToPlay (cycle % 2 == 0 ? 48000.0 : 44100.0, 32 << (cycle % 4));
    }
    // On a busy machine every block so far may have met a restart; the
    // engine must play again once the restarts are over.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    // Waits up to 10 seconds for at least one correct block.
    while (heardBlocks.load() == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    stop = true;
    driver.join();

    EXPECT_EQ (wrongBlocks.load(), 0);
    EXPECT_GT (heardBlocks.load(), 0);
}
} // namespace
} // namespace zq::test
