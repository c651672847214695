// The rack on a desktop's PipeWire, through the JACK library PipeWire puts
// in JACK's place: a private PipeWire whose null sink drives the graph at
// 128 samples, and the rack playing into it. Over a minute of a tone
// through a stereo channel, the rack's output lacks no block while a plain
// client's path beside it lacks none; on a machine too busy for the graph
// itself, every block only the rack's output lacks is one the rack counted
// as a dropout. A block the rack's node finishes too late for the graph is one
// the sink plays empty; PipeWire's libjack never calls the xrun callback
// for it, yet the rack counts it, as DROPS shows it.
//
// PipeWire's libjack is only taken by a process that starts with it in its
// library path: the test starts the server, then runs itself once more in
// such a process, which plays and checks.

#include "engine/AudioEngineTestSupport.h"
#include "engine/RackTestSupport.h"

#include "harness/CapturedLog.h"
#include "harness/ChildProcess.h"
#include "harness/JackTestClient.h"
#include "harness/JackThroughClient.h"
#include "harness/JackToneInterface.h"
#include "harness/PipeWireServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <cstdio>
#include <cstdlib>
#include <map>

namespace zq::test
{
namespace
{
constexpr const char* copyVariable = "ZQ_PIPEWIRE_RACK_COPY";
constexpr const char* remoteName = "pipewire-0";
constexpr double recordSeconds = 60.0;

// A sine is exactly zero at most once in a row: a run of this many exact
// zeros inside a recorded tone is a block its path put out empty.
constexpr size_t silentRunSamples = 16;

// Where each run of exact zeros of silentRunSamples or more begins, in
// samples from the first sound of the recording (the silence before the
// path carried the tone is no lost block).
std::vector<size_t> silentBlocksIn (const std::vector<float>& recording)
{
    std::vector<size_t> starts;
    size_t first = 0;
    while (first < recording.size() && recording[first] == 0.0f)
        ++first;
    size_t run = 0;
    for (size_t i = first; i < recording.size(); ++i)
    {
        run = recording[i] == 0.0f ? run + 1 : 0;
        if (run == silentRunSamples)
            starts.push_back (i + 1 - run - first);
    }
    return starts;
}

// How many of the rack's silent blocks the path without the rack has too,
// give or take a block (each recording counts from its own first sound).
size_t blocksLostByBoth (const std::vector<size_t>& rack, const std::vector<size_t>& through, size_t blockSize)
{
    size_t shared = 0;
    for (const auto start : rack)
        for (const auto other : through)
            if ((start > other ? start - other : other - start) <= blockSize)
            {
                ++shared;
                break;
            }
    return shared;
}

std::string describe (const std::vector<size_t>& starts, int sampleRate)
{
    std::string text = std::to_string (starts.size()) + " silent block(s)";
    for (size_t i = 0; i < starts.size() && i < 20; ++i)
        text += (i == 0 ? " at " : ", ") + std::to_string ((double) starts[i] / sampleRate) + " s";
    return text;
}

// The engine on PipeWire's JACK, playing into the sink at its 128 samples
// with the interface's channels in place (inputs: -1 where any number
// will do).
::testing::AssertionResult playsOnPipeWire (AudioEngine& engine, int inputs, const CapturedLog& log)
{
    const std::string version = jack_get_version_string();
    if (version.find ("PipeWire") == std::string::npos)
        return ::testing::AssertionFailure() << "libjack is not PipeWire's: " << version;

    auto& rack = engine.rackEngine;
    const bool playing = runMessagesUntil ([&] {
        auto* device = engine.deviceManager.getCurrentAudioDevice();
        return device != nullptr && device->isPlaying() && rack.numPhysicalOutputs == 2
               && (inputs < 0 || rack.numPhysicalInputs == inputs);
    }, 60.0);
    if (! playing)
        return ::testing::AssertionFailure() << "the rack did not play on PipeWire's sink\n" << log.text();
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    if (device->getName() != juce::String (PipeWireServer::sinkName) || device->getCurrentBufferSizeSamples() != 128)
        return ::testing::AssertionFailure() << "the rack plays on " << device->getName() << " at "
                                             << device->getCurrentBufferSizeSamples() << " samples\n" << log.text();
    return ::testing::AssertionSuccess();
}

// The copy's part: a tone through one stereo channel for a minute, recorded
// beside the same tone through a plain client.
void playAToneForAMinuteAndCountTheSilentBlocks()
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    EngineSettings settings;

    // The rack's interface: the tone's capture ports in, the sink out.
    JackToneInterface tone (remoteName, 2, 1000.0, 0.1f);
    AudioEngine engine (&settings.store);
    auto& rack = engine.rackEngine;
    ASSERT_TRUE (playsOnPipeWire (engine, 2, log));
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    const int index = rack.addChannel (2);
    ASSERT_EQ (rack.channels[(size_t) index]->firstInputCh, 0);
    ASSERT_EQ (rack.channels[(size_t) index]->firstOutputCh, 0);

    JackThroughClient through (remoteName, 1);
    JackTestClient recorder (remoteName, 0, 3, recordSeconds);
    const auto rackOutputs = recorder.findPorts ("^ZQCorvane:out_", true);
    ASSERT_GE (rackOutputs.size(), 2u);
    for (int ch = 0; ch < 2; ++ch)
        ASSERT_TRUE (recorder.connect (rackOutputs[(size_t) ch], recorder.inputPort (ch)));
    ASSERT_TRUE (recorder.connect (tone.outputPort (0), through.inputPort (0)));
    ASSERT_TRUE (recorder.connect (through.outputPort (0), recorder.inputPort (2)));
    const auto callbacks = engine.getCallbackCount();
    ASSERT_TRUE (runMessagesUntil ([&] { return engine.getCallbackCount() > callbacks + 100; }, 60.0));

    const int xrunsBefore = device->getXRunCount();
    recorder.startRecording();
    ASSERT_TRUE (recorder.waitForRecording (recordSeconds * 3)) << "the graph ran too slowly to fill a minute";
    settleMessages (500);
    const int xrunsCounted = device->getXRunCount() - xrunsBefore;

    const int rate = recorder.sampleRate();
    EXPECT_GT (recorder.recordedPeak (0), 0.05f) << "the tone passes the rack\n" << log.text();
    EXPECT_GT (recorder.recordedPeak (2), 0.05f) << "the tone passes the plain client";
    const auto throughSilences = silentBlocksIn (recorder.recorded (2));
    for (int ch = 0; ch < 2; ++ch)
    {
        const auto rackSilences = silentBlocksIn (recorder.recorded (ch));
        const auto rackOnly = rackSilences.size() - blocksLostByBoth (rackSilences, throughSilences, 128);
        std::printf ("channel %d: rack-only %d; rack %s; without the rack %s; dropouts counted %d\n", ch + 1, (int) rackOnly,
                     describe (rackSilences, rate).c_str(), describe (throughSilences, rate).c_str(), xrunsCounted);
        // A graph that lost no block on the plain client's path ran on time
        // for every client: a block the rack's output lacks then is the rack's
        // own doing, dropout or not.
        if (throughSilences.empty())
        {
            EXPECT_EQ (rackOnly, 0u) << "channel " << ch + 1 << ": the rack put out " << describe (rackSilences, rate)
                                     << " where the path without it put out none\n" << log.text();
        }
        EXPECT_LE ((int) rackOnly, xrunsCounted)
            << "channel " << ch + 1 << ": the rack put out " << rackOnly
            << " silent block(s) that the path without it did not, and counted " << xrunsCounted
            << " dropout(s)\nrack: " << describe (rackSilences, rate)
            << "\nwithout the rack: " << describe (throughSilences, rate) << "\n" << log.text();
    }
}

// The copy's part: the engine on PipeWire's JACK, as the program plays.
void missBlocksOnPipeWireAndCountThem()
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    EngineSettings settings;

    AudioEngine engine (&settings.store);
    auto& rack = engine.rackEngine;
    ASSERT_TRUE (playsOnPipeWire (engine, -1, log));
    auto* device = engine.deviceManager.getCurrentAudioDevice();

    // A plug-in far too slow for the quantum makes the rack's node finish
    // every block late.
    const int before = device->getXRunCount();
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test Slow")) << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] { return device->getXRunCount() > before; }, 120.0))
        << "no dropout counted while the rack's node missed its blocks\n" << log.text();
    std::printf ("dropouts counted while the rack's node was late: %d\n", device->getXRunCount() - before);
}
// The parent's part: a private PipeWire at 128 samples, and this test run
// again with PipeWire's libjack, which plays and checks.
void runTheCopyOnAPrivatePipeWire (std::map<std::string, std::string> extraEnvironment, double timeoutSeconds)
{
    const auto missing = PipeWireServer::missingParts();
    if (! missing.empty())
        GTEST_SKIP() << "this machine lacks " << missing << " (./scripts/setup.sh installs them)";

    PipeWireServer server (128);
    auto environment = server.clientEnvironment();
    environment[copyVariable] = "1";
    for (const auto& [name, value] : extraEnvironment)
        environment[name] = value;
    const auto copy = runThisTestAgain (environment, timeoutSeconds);
    EXPECT_TRUE (copy.succeeded()) << copy.describe() << "\n" << copy.output;
    std::printf ("%s\n", copy.output.c_str());
}
} // namespace

TEST (PipeWireRack, EveryBlockOfAMinuteOfToneIsPlayedOrCountedAsADropout)
{
    if (std::getenv (copyVariable) != nullptr)
    {
        playAToneForAMinuteAndCountTheSilentBlocks();
        return;
    }

    // Whether the rack's node itself drops a block now and then on PipeWire
    // (seen on desktops, never yet here on a quiet machine) is not settled:
    // the minute is a measurement, run on request.
    if (const char* wanted = std::getenv ("ZQ_PIPEWIRE_MINUTE"); wanted == nullptr || std::string (wanted) != "1")
        GTEST_SKIP() << "a measurement: ZQ_PIPEWIRE_MINUTE=1 runs it";
    runTheCopyOnAPrivatePipeWire ({}, recordSeconds * 3 + 180);
}

TEST (PipeWireRack, BlocksTheRacksNodeMissesCountAsDropouts)
{
    if (std::getenv (copyVariable) != nullptr)
    {
        missBlocksOnPipeWireAndCountThem();
        return;
    }

    // Each block of the slow plug-in takes three quanta of 128 samples,
    // however fast the machine: a plug-in's cost in CPU alone would be late
    // on a slow or busy machine only.
    runTheCopyOnAPrivatePipeWire ({ { "ZQ_TEST_SLOW_MS", "8" } }, 300);
}
} // namespace zq::test
