// The audio engine on a real JACK server (a private jackd per test): the rack
// runs on the device end to end, the saved device state comes back on the
// next start, block sizes the server will not change are reported, and
// nothing calls into the engine once it is gone.

#include "AudioEngineTestSupport.h"
#include "RackTestSupport.h"

#include "services/Alerts.h"
#include "harness/CapturedLog.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/JackTools.h"
#include "harness/JuceJackDevice.h"
#include "harness/LateJackClient.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace zq::test
{
namespace
{
// The rack's client on the server, as the device names its ports.
const std::string hostInputs = "ZQCorvane:in_";
const std::string hostOutputs = "ZQCorvane:out_";

// Waits until the device has called back a few more blocks.
bool waitForBlocks (const AudioEngine& engine, int blocks)
{
    const auto target = engine.getCallbackCount() + blocks;
    return runMessagesUntil ([&] { return engine.getCallbackCount() >= target; });
}

// The active channel counts of a device set-up: the stored channel masks,
// or all of the server's channels for the ones it leaves to the default.
struct ChannelCounts
{
    int inputs = 0, outputs = 0;
};

class JackEngine : public ::testing::Test
{
protected:
    // Starts an engine on the private server and waits until the rack
    // engine counts the channels the set-up asks for. On a loaded machine a
    // connection made while the device opens becomes visible only a cycle
    // later, and the framework's JACK device can miss it for good: it then
    // runs fewer channels than it opened. Such a start, or one that found no
    // device at all, is made again on a fresh server.
    static constexpr int maxStarts = 6;

    std::unique_ptr<AudioEngine> startEngine (JackServer& server, juce::ApplicationProperties& store,
                                              const std::function<ChannelCounts()>& expected)
    {
        for (int attempt = 0; attempt < maxStarts; ++attempt)
        {
            const auto counts = expected();
            auto engine = std::make_unique<AudioEngine> (&store);
            if (engine->deviceManager.getCurrentAudioDevice() != nullptr
                && runMessagesUntil ([&] {
                       return engine->rackEngine.numPhysicalInputs == counts.inputs
                              && engine->rackEngine.numPhysicalOutputs == counts.outputs;
                   }, 10.0))
            {
                settleMessages();
                return engine;
            }

            lastAttempt = log.text() + "\n(rack counts " + juce::String (engine->rackEngine.numPhysicalInputs)
                          + " in, " + juce::String (engine->rackEngine.numPhysicalOutputs) + " out; expected "
                          + juce::String (counts.inputs) + ", " + juce::String (counts.outputs) + ")";
            engine.reset();
            log.clear();
            alerts.clear();
            restart (server);
        }
        ADD_FAILURE() << "no JACK device with the expected channels after " << maxStarts << " starts; the last:\n"
                      << lastAttempt;
        return nullptr;
    }

    static void restart (JackServer& server)
    {
        server.stop();
        juce::Thread::sleep (juce::Random::getSystemRandom().nextInt ({ 100, 1000 }));
        for (int tries = 0; tries < 60 && ! server.start(); ++tries)
            juce::Thread::sleep (500);
    }

    std::unique_ptr<AudioEngine> startEngine (JackServer& server, int serverChannels)
    {
        return startEngine (server, settings.store,
                            [=] { return ChannelCounts { serverChannels, serverChannels }; });
    }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
    juce::String lastAttempt;
};

TEST_F (JackEngine, RunsTheRackOnTheJackDeviceThroughAGainPlugin)
{
    JackServer server (48000, 128, 8);
    auto started = startEngine (server, 8);
    ASSERT_NE (started, nullptr);
    auto& engine = *started;

    auto* device = engine.deviceManager.getCurrentAudioDevice();
    EXPECT_EQ (device->getTypeName(), "JACK");
    EXPECT_TRUE (log.hasLine ("AudioEngine: available device type: JACK")) << log.text();
    EXPECT_TRUE (log.hasLine ("AudioEngine: active device 'system' @ " + juce::String (48000.0) + " Hz, 128 samples"))
        << log.text();
    EXPECT_EQ (engine.rackEngine.numPhysicalInputs, 8);
    EXPECT_EQ (engine.rackEngine.numPhysicalOutputs, 8);
    EXPECT_EQ (alerts.size(), 0);

    // The affinity setter saw the start and set up the device's thread on
    // its first block (a restart for late connections may come first).
    EXPECT_TRUE (log.hasLine ("[Diag] device start (FIRST) name='system' sr=" + juce::String (48000.0) + " buf=128"))
        << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] {
        return log.contains ("[Diag] FIRST connection") || log.contains ("[Diag] RECONNECT #");
    })) << log.text();

    auto& rack = engine.rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_EQ (rack.channels[(size_t) index]->firstInputCh, 0);
    ASSERT_EQ (rack.channels[(size_t) index]->firstOutputCh, 0);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, "ZQ Test Gain"));
    ASSERT_TRUE (waitForBlocks (engine, 20)) << "the new slot's fade-in is over";

    JackTestClient client (server.name(), 2, 2, 2.0);
    const auto ins = client.findPorts (hostInputs, false);
    const auto outs = client.findPorts (hostOutputs, true);
    ASSERT_GE (ins.size(), 2u);
    ASSERT_GE (outs.size(), 2u);
    for (int ch = 0; ch < 2; ++ch)
    {
        ASSERT_TRUE (client.connect (client.outputPort (ch), ins[(size_t) ch]));
        ASSERT_TRUE (client.connect (outs[(size_t) ch], client.inputPort (ch)));
    }

    // Impulse trains a whole number of blocks apart: an impulse lost while
    // the new connections settle on a loaded machine is followed by the next.
    auto impulseTrain = [&] (float value) {
        std::vector<float> train ((size_t) server.blockSize() * 96, 0.0f);
        train[0] = value;
        return train;
    };
    client.startRecording();
    client.setSignal (0, impulseTrain (0.8f), true);
    client.setSignal (1, impulseTrain (-0.6f), true);
    ASSERT_TRUE (client.waitForRecording (30.0));

    const auto left = client.recorded (0);
    const auto right = client.recorded (1);
    ASSERT_FALSE (left.empty());
    EXPECT_FLOAT_EQ (*std::max_element (left.begin(), left.end()), 0.4f);
    EXPECT_FLOAT_EQ (*std::min_element (right.begin(), right.end()), -0.3f);
    EXPECT_FLOAT_EQ (*std::max_element (right.begin(), right.end()), 0.0f) << "the channels stay apart";
    EXPECT_GT (engine.getCallbackCount(), 0);
}

//==============================================================================
// Block sizes outside the limits.

struct ServerBlockCase
{
    int serverBlock;
    int requested;
};

class JackBlockSizeTest : public JackEngine, public ::testing::WithParamInterface<ServerBlockCase>
{
};

// A server started outside 32..256 is asked for the nearest limit, as
// jack_bufsize asks, while the device runs on, and the rack runs at what the
// server then runs: prepared once for the size it started at and once for
// the one it was asked into, never again for the same size by a reopen. No
// notice, as nothing is left for the user to do, and the log claims no
// request the device manager did not make.
TEST_P (JackBlockSizeTest, AServerStartedOutsideTheLimitsIsAskedIntoThem)
{
    const auto& c = GetParam();
    JackServer server (48000, c.serverBlock, 2);
    auto started = startEngine (server, 2);
    ASSERT_NE (started, nullptr);
    auto& engine = *started;

    EXPECT_TRUE (runMessagesUntil ([&] { return jackBufsize() == c.requested; })) << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] { return engine.rackEngine.blockSize == c.requested; })) << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] {
        return log.hasLine ("AudioEngine: clamped buffer " + juce::String (c.serverBlock) + " -> "
                            + juce::String (c.requested));
    })) << log.text();
    EXPECT_TRUE (waitForBlocks (engine, 10)) << "it plays on";
    EXPECT_TRUE (log.hasLine ("AudioEngine: asked the server for " + juce::String (c.requested)
                              + " samples (it runs at " + juce::String (c.serverBlock) + ")"))
        << log.text();
    EXPECT_EQ (log.countContaining ("[WARN]"), 0) << log.text();
    EXPECT_FALSE (log.contains ("Requested")) << log.text();
    EXPECT_EQ (alerts.size(), 0);
    const auto prepared = [&] {
        return "\n" + log.text().fromFirstOccurrenceOf ("[Diag] device start", true, false);
    };
    EXPECT_EQ (log.countContaining ("[Diag] device start"), 2) << "the rack is prepared once per size" << prepared();
    EXPECT_EQ (log.countContaining ("buf=" + juce::String (c.serverBlock)), 1) << prepared();
    EXPECT_EQ (log.countContaining ("buf=" + juce::String (c.requested)), 1) << prepared();

    // Asked again (a device change, the session's device), nothing new.
    engine.enforceBufferSizeLimits();
    settleMessages (1500);
    EXPECT_EQ (jackBufsize(), c.requested);
    EXPECT_EQ (log.countContaining ("[Diag] device start"), 2) << prepared();
    EXPECT_EQ (alerts.size(), 0);
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, JackBlockSizeTest,
                          ::testing::Values (ServerBlockCase { 512, 256 }, ServerBlockCase { 16, 32 }),
                          [] (const auto& info) { return "Server" + std::to_string (info.param.serverBlock); });

// Forced out of the limits in Live Mode (a quantum forced by hand, another
// program's jack_bufsize) the notice stands until the size is back within
// them, by Config Mode's request or from outside, and then goes.
TEST_F (JackEngine, TheBufferNoticeGoesOnceTheSizeIsBackWithinTheLimits)
{
    const juce::String title = "Zantoq Engineer Corvane - audio buffer too large";
    JackServer server (48000, 128, 2);
    auto started = startEngine (server, 2);
    ASSERT_NE (started, nullptr);
    auto& engine = *started;
    engine.performanceMode.setMode (PerformanceMode::Live);
    settleMessages();

    struct Return
    {
        const char* how;
        bool byConfigMode;
        int size;
    };
    for (const auto& back : { Return { "from outside", false, 64 }, Return { "by Config Mode", true, 256 } })
    {
        SCOPED_TRACE (back.how);
        const int noticesBefore = alerts.size();
        const int withdrawnBefore = alerts.withdrawnNotices().size();
        ASSERT_TRUE (runJackTool ({ "jack_bufsize", "512" }));
        ASSERT_TRUE (runMessagesUntil ([&] { return alerts.size() == noticesBefore + 1; })) << log.text();
        EXPECT_EQ (alerts.last().title, title);
        EXPECT_EQ (jackBufsize(), 512) << "nothing is asked of the server in Live Mode";

        if (back.byConfigMode)
            engine.performanceMode.setMode (PerformanceMode::Config);
        else
            ASSERT_TRUE (runJackTool ({ "jack_bufsize", juce::String (back.size) }));
        EXPECT_TRUE (runMessagesUntil ([&] { return jackBufsize() == back.size; })) << log.text();
        EXPECT_TRUE (runMessagesUntil ([&] {
            return alerts.withdrawnNotices().size() > withdrawnBefore && alerts.withdrawnNotices().contains (title);
        })) << log.text();
        EXPECT_TRUE (runMessagesUntil ([&] { return engine.rackEngine.blockSize == back.size; }));
    }
    EXPECT_EQ (log.countContaining ("[WARN] Driver returned out-of-range buffer"), 0) << log.text();
}

//==============================================================================
// The saved device state.

struct SavedStateCase
{
    const char* name;
    const char* tag;
    bool honoured;
};

class JackSavedStateTest : public JackEngine, public ::testing::WithParamInterface<SavedStateCase>
{
};

// Two inputs and four outputs of the server's eight: what a user would have
// picked, and what no default would give.
std::unique_ptr<juce::XmlElement> savedSetup (const juce::String& tag)
{
    auto xml = std::make_unique<juce::XmlElement> (tag);
    xml->setAttribute ("deviceType", "JACK");
    xml->setAttribute ("audioOutputDeviceName", "system");
    xml->setAttribute ("audioInputDeviceName", "system");
    xml->setAttribute ("audioDeviceRate", 48000.0);
    xml->setAttribute ("audioDeviceInChans", "11");
    xml->setAttribute ("audioDeviceOutChans", "1111");
    return xml;
}

TEST_P (JackSavedStateTest, TheSavedStateIsOpenedAndKeptForTheNextStart)
{
    const auto& c = GetParam();
    JackServer server (48000, 128, 8);
    settings.user().setValue (AudioEngine::deviceStateKey, savedSetup (c.tag).get());
    ASSERT_TRUE (settings.user().saveIfNeeded());

    for (int start = 0; start < 2; ++start)
    {
        SCOPED_TRACE ("start " + std::to_string (start + 1));
        {
            juce::ApplicationProperties store; // a new run reads the file afresh
            store.setStorageParameters (settings.options);

            // What the stored set-up asks for. (JACK may show a connection
            // made while opening only a cycle later; the framework then
            // records the channels it saw at that moment, so on a loaded
            // machine a start can store fewer than it was given.)
            auto expected = [&] {
                if (! c.honoured)
                    return ChannelCounts { 8, 8 };
                const auto stored = store.getUserSettings()->getXmlValue (AudioEngine::deviceStateKey);
                juce::BigInteger ins, outs;
                ins.parseString (stored->getStringAttribute ("audioDeviceInChans"), 2);
                outs.parseString (stored->getStringAttribute ("audioDeviceOutChans"), 2);
                return ChannelCounts { juce::jmax (1, ins.countNumberOfSetBits()),
                                       juce::jmax (1, outs.countNumberOfSetBits()) };
            };
            auto engine = startEngine (server, store, expected);
            ASSERT_NE (engine, nullptr);

            EXPECT_EQ (log.contains ("ignoring the saved audio device state"), ! c.honoured) << log.text();
            EXPECT_FALSE (log.contains ("device init error")) << log.text();
        }

        if (c.honoured)
        {
            // The set-up comes back as it was applied: the chosen channels,
            // not the server's eight, nor fewer that a start passed.
            const auto saved = settings.savedDeviceState();
            ASSERT_NE (saved, nullptr);
            EXPECT_EQ (saved->getTagName(), "DEVICESETUP");
            EXPECT_EQ (saved->getStringAttribute ("deviceType"), "JACK");
            EXPECT_EQ (AudioEngine::getDeviceNameFromXml (*saved), "system");
            EXPECT_EQ (saved->getStringAttribute ("audioDeviceInChans"), "11");
            EXPECT_EQ (saved->getStringAttribute ("audioDeviceOutChans"), "1111");
        }
        log.clear();
    }
    EXPECT_EQ (alerts.size(), 0);
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, JackSavedStateTest,
                          ::testing::Values (SavedStateCase { "DeviceSetup", "DEVICESETUP", true },
                                             SavedStateCase { "LowerCaseTag", "devicesetup", true },
                                             SavedStateCase { "OtherRoot", "AUDIOSETUP", false }),
                          [] (const auto& info) { return std::string (info.param.name); });

//==============================================================================
// A start whose connections run late.

struct LateConnectionCase
{
    const char* name;
    bool savedChannels; // the saved set-up chose two inputs and four outputs; else the defaults
    int inputs, outputs;
};

class JackLateConnectionTest : public JackEngine, public ::testing::WithParamInterface<LateConnectionCase>
{
};

TEST_P (JackLateConnectionTest, EveryChannelAskedIsPassedFromTheStartThoughItsConnectionsRunLate)
{
    const auto& c = GetParam();
    // A server without real-time scheduling waits for a client that holds
    // its cycles; a real-time one would throw that client out.
    JackServer server (48000, 128, 8, false);
    if (c.savedChannels)
    {
        settings.user().setValue (AudioEngine::deviceStateKey, savedSetup ("DEVICESETUP").get());
        ASSERT_TRUE (settings.user().saveIfNeeded());
    }

    // The engine starts while the server runs no new graph: the device's
    // connections run late. The channels it passes are those it opened,
    // whatever is connected to them, so it passes every one from the start.
    JackTestClient observer (server.name(), 0, 0, 0.1);
    std::unique_ptr<AudioEngine> engine;
    bool startedShort = false;
    {
        // Each held cycle outlasts the engine's whole start, from the
        // activation that waited for one to the check below: a graph that
        // ran in between would let the device read its connections in time,
        // and the race would not happen. No longer than that, though: the
        // engine's opening again waits for a cycle or two as well, and
        // counts the server as not answering after 8 s. The sanitized build
        // starts some three times slower.
       #if defined (__SANITIZE_ADDRESS__)
        constexpr int heldCycleMs = 2500;
       #else
        constexpr int heldCycleMs = 1000;
       #endif
        const LateJackClient late (server.name(), heldCycleMs);
        engine = std::make_unique<AudioEngine> (&settings.store);
        startedShort = ! JuceJackDevice::passesItsChannels (engine->deviceManager, c.inputs, c.outputs);
        EXPECT_TRUE (runMessagesUntil ([&] { return observer.runsConnection ("system:capture_1", hostInputs + "1"); }))
            << "the server runs the device's connections at last";
    }
    ASSERT_NE (engine->deviceManager.getCurrentAudioDevice(), nullptr) << log.text();
    EXPECT_FALSE (startedShort) << "the device passed only the channels whose connections ran in time";

    EXPECT_TRUE (runMessagesUntil ([&] {
        return JuceJackDevice::passesItsChannels (engine->deviceManager, c.inputs, c.outputs)
               && engine->rackEngine.numPhysicalInputs == c.inputs && engine->rackEngine.numPhysicalOutputs == c.outputs;
    })) << log.text();
    EXPECT_FALSE (log.contains ("Device lost")) << "a start whose connections run late is no lost device";
    const auto setup = engine->deviceManager.getAudioDeviceSetup();
    EXPECT_EQ (setup.inputChannels.countNumberOfSetBits(), c.inputs);
    EXPECT_EQ (setup.outputChannels.countNumberOfSetBits(), c.outputs);

    engine.reset();
    // The stored set-up keeps the channels chosen; defaults are not written.
    const auto saved = settings.savedDeviceState();
    const auto stored = [&] (const char* attribute) {
        return saved != nullptr ? saved->getStringAttribute (attribute) : juce::String();
    };
    EXPECT_EQ (stored ("audioDeviceInChans"), c.savedChannels ? "11" : "");
    EXPECT_EQ (stored ("audioDeviceOutChans"), c.savedChannels ? "1111" : "");
    EXPECT_EQ (alerts.size(), 0);
}

INSTANTIATE_TEST_SUITE_P (AudioEngine, JackLateConnectionTest,
                          ::testing::Values (LateConnectionCase { "ChosenChannels", true, 2, 4 },
                                             LateConnectionCase { "DefaultChannels", false, 8, 8 }),
                          [] (const auto& info) { return std::string (info.param.name); });

// Once a start passed every channel, a connection taken away from outside
// (a patchbay) is the user's doing: the device is not reopened for it, which
// would break every other channel's sound for a moment.
TEST_F (JackEngine, AChannelDisconnectedFromOutsideIsLeftAsTheUserMadeIt)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);
    ASSERT_TRUE (runMessagesUntil ([&] { return JuceJackDevice::passesItsChannels (engine->deviceManager, 2, 2); }));
    settleMessages (2500); // the channel check has seen every channel passing

    JackTestClient patchbay (server.name(), 0, 0, 0.1);
    ASSERT_TRUE (patchbay.disconnect ("system:capture_1", hostInputs + "1"));
    runMessagesUntil ([] { return false; }, 4.0);
    EXPECT_FALSE (log.contains ("opening it again")) << log.text();
    EXPECT_FALSE (patchbay.runsConnection ("system:capture_1", hostInputs + "1")) << "the rack undid the user's change";
}

//==============================================================================
// Shutdown.

TEST_F (JackEngine, NothingIsCalledOnceTheEngineIsGone)
{
    JackServer server (48000, 128, 2);
    BlockProbe::Counters counters;

    auto engine = startEngine (server, 2);
    ASSERT_NE (engine, nullptr);

    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertBlockProbe (rack, index, counters));
    ASSERT_TRUE (runMessagesUntil ([&] { return counters.blocks > 20; })) << "the device runs the rack";

    engine.reset();

    EXPECT_TRUE (counters.destroyed);
    EXPECT_TRUE (counters.releasedWhenDestroyed) << "the rack went while the device still ran it";
    EXPECT_EQ (counters.blocksAfterRelease.load(), 0) << "a block reached a slot after the device was let go";

    // The rack's client has left the server.
    JackTestClient observer (server.name(), 1, 1, 0.1);
    EXPECT_TRUE (observer.findPorts ("ZQCorvane:", true).empty());
    EXPECT_TRUE (observer.findPorts ("ZQCorvane:", false).empty());
}
} // namespace
} // namespace zq::test
