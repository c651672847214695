// The rack on a desktop's PipeWire, through the JACK library PipeWire puts
// in JACK's place: a private PipeWire whose null sink drives the graph at
// 128 samples, and the rack playing into it. A block the rack's node
// finishes too late for the graph is one the sink plays empty; PipeWire's
// libjack never calls the xrun callback for it, yet the rack counts it, as
// DROPS shows it.
//
// PipeWire's libjack is only taken by a process that starts with it in its
// library path: the test starts the server, then runs itself once more in
// such a process, which plays and checks.

#include "engine/AudioEngineTestSupport.h"
#include "engine/RackTestSupport.h"

#include "harness/CapturedLog.h"
#include "harness/ChildProcess.h"
#include "harness/PipeWireServer.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <cstdio>
#include <cstdlib>

namespace zq::test
{
namespace
{
constexpr const char* copyVariable = "ZQ_PIPEWIRE_RACK_COPY";

// The copy's part: the engine on PipeWire's JACK, as the program plays.
void missBlocksOnPipeWireAndCountThem()
{
    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    EngineSettings settings;

    const std::string version = jack_get_version_string();
    ASSERT_NE (version.find ("PipeWire"), std::string::npos) << "libjack is not PipeWire's: " << version;

    AudioEngine engine (&settings.store);
    auto& rack = engine.rackEngine;
    ASSERT_TRUE (runMessagesUntil ([&] {
        auto* device = engine.deviceManager.getCurrentAudioDevice();
        return device != nullptr && device->isPlaying() && rack.numPhysicalOutputs == 2;
    }, 60.0)) << log.text();
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    ASSERT_EQ (device->getName(), juce::String (PipeWireServer::sinkName));
    ASSERT_EQ (device->getCurrentBufferSizeSamples(), 128) << log.text();

    // A plug-in far too slow for the quantum makes the rack's node finish
    // every block late.
    const int before = device->getXRunCount();
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test Heavy")) << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] { return device->getXRunCount() > before; }, 120.0))
        << "no dropout counted while the rack's node missed its blocks\n" << log.text();
    std::printf ("dropouts counted while the rack's node was late: %d\n", device->getXRunCount() - before);
}
} // namespace

TEST (PipeWireRack, BlocksTheRacksNodeMissesCountAsDropouts)
{
    if (std::getenv (copyVariable) != nullptr)
    {
        missBlocksOnPipeWireAndCountThem();
        return;
    }

    const auto missing = PipeWireServer::missingParts();
    if (! missing.empty())
        GTEST_SKIP() << "this machine lacks " << missing << " (./scripts/setup.sh installs them)";

    PipeWireServer server (128);
    auto environment = server.clientEnvironment();
    environment[copyVariable] = "1";
    // Each block of the heavy plug-in takes several quanta.
    environment["ZQ_TEST_HEAVY_STAGES"] = "4000";
    const auto copy = runThisTestAgain (environment, 300);
    EXPECT_TRUE (copy.succeeded()) << copy.describe() << "\n" << copy.output;
    std::printf ("%s\n", copy.output.c_str());
}
} // namespace zq::test
