// What is patched on the JACK server stays where it was patched (a private
// jackd per test): every port of the rack keeps its channel whatever other
// programs connect or disconnect, such a change restarts nothing, the
// connections they made outlive a reopen of the device, the device lists
// offer the server's hardware only, and a block size the server changes
// while running is taken as a device change.

#include "AudioEngineTestSupport.h"
#include "RackTestSupport.h"

#include "services/Alerts.h"
#include "harness/CapturedLog.h"
#include "harness/JackServer.h"
#include "harness/JackTestClient.h"
#include "harness/JackTools.h"
#include "harness/TestPlugins.h"

#include <gtest/gtest.h>

#include <jack/jack.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <vector>

namespace zq::test
{
namespace
{
std::string hostInput (int n)
{
    return "ZQCorvane:in_" + std::to_string (n);
}

std::string hostOutput (int n)
{
    return "ZQCorvane:out_" + std::to_string (n);
}

std::string systemCapture (int n)
{
    return "system:capture_" + std::to_string (n);
}

// A looped sine of the given peak, a whole number of periods long.
std::vector<float> tone (float peak, int periodSamples = 48)
{
    std::vector<float> samples ((size_t) periodSamples * 20);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = peak * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (double) i / periodSamples);
    return samples;
}

// A client that offers its ports the way PipeWire's JACK offers a desktop's
// sink (playback ports, and monitor ports that carry what is played to it)
// or a source (capture ports), all of them physical: the server's hardware
// side as the rack sees it.
class DesktopDevice
{
public:
    enum Kind
    {
        sink,
        source
    };

    DesktopDevice (const std::string& name, Kind kind)
    {
        jack_status_t status {};
        client = jack_client_open (name.c_str(), JackNoStartServer, &status);
        if (client == nullptr)
            throw std::runtime_error ("cannot open the client " + name);
        for (const char* side : { "FL", "FR" })
        {
            if (kind == sink)
            {
                playback.push_back (registerPort ("playback_", side, JackPortIsInput | JackPortIsPhysical | JackPortIsTerminal));
                monitors.push_back (registerPort ("monitor_", side, JackPortIsOutput | JackPortIsPhysical));
            }
            else
            {
                registerPort ("capture_", side, JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal);
            }
        }
        jack_set_process_callback (client, process, this);
        if (jack_activate (client) != 0)
            throw std::runtime_error ("cannot activate the client " + name);
    }

    ~DesktopDevice() { jack_client_close (client); }

    std::string name() const { return jack_get_client_name (client); }

private:
    jack_port_t* registerPort (const char* prefix, const char* side, unsigned long flags)
    {
        return jack_port_register (client, (std::string (prefix) + side).c_str(), JACK_DEFAULT_AUDIO_TYPE, flags, 0);
    }

    // What is played to the sink comes out of its monitors.
    static int process (jack_nframes_t frames, void* self)
    {
        auto& device = *static_cast<DesktopDevice*> (self);
        for (size_t i = 0; i < device.monitors.size(); ++i)
            std::copy_n (static_cast<const float*> (jack_port_get_buffer (device.playback[i], frames)), frames,
                         static_cast<float*> (jack_port_get_buffer (device.monitors[i], frames)));
        return 0;
    }

    jack_client_t* client = nullptr;
    std::vector<jack_port_t*> playback, monitors;
};

// An interface whose later capture ports the server lists before its first
// ones: jackd lists ports by their slots in its port table, and these were
// registered into the slots of a client that closed in between, as a card's
// ports may be while other programs come and go.
class InterfaceListedOutOfOrder
{
public:
    InterfaceListedOutOfOrder (const std::string& name, const std::vector<std::string>& portNames)
    {
        jack_status_t status {};
        auto* other = jack_client_open (uniqueClientName ("other").c_str(), JackNoStartServer, &status);
        client = jack_client_open (name.c_str(), JackNoStartServer, &status);
        if (other == nullptr || client == nullptr)
            throw std::runtime_error ("cannot open the clients of the interface " + name);

        const size_t first = portNames.size() / 2;
        for (size_t i = first; i < portNames.size(); ++i)
            jack_port_register (other, ("slot_" + std::to_string (i)).c_str(), JACK_DEFAULT_AUDIO_TYPE,
                                JackPortIsOutput, 0);
        for (size_t i = 0; i < first; ++i)
            registerCapture (portNames[i]);
        jack_client_close (other);
        for (size_t i = first; i < portNames.size(); ++i)
            registerCapture (portNames[i]);
        if (jack_activate (client) != 0)
            throw std::runtime_error ("cannot activate the client " + name);
    }

    ~InterfaceListedOutOfOrder() { jack_client_close (client); }

    std::string name() const { return jack_get_client_name (client); }

private:
    void registerCapture (const std::string& portName)
    {
        jack_port_register (client, portName.c_str(), JACK_DEFAULT_AUDIO_TYPE,
                            JackPortIsOutput | JackPortIsPhysical | JackPortIsTerminal, 0);
    }

    jack_client_t* client = nullptr;
};

class JackPatch : public ::testing::Test
{
protected:
    std::unique_ptr<AudioEngine> startEngine()
    {
        auto engine = std::make_unique<AudioEngine> (&settings.store);
        if (! waitUntilItRunsItsDeviceChannels (*engine))
        {
            ADD_FAILURE() << "the engine does not run its JACK device\n" << log.text();
            return nullptr;
        }
        settleMessages();
        return engine;
    }

    // Records every input of the client for its length while the message
    // loop runs (a device that restarts itself does so there).
    static bool record (JackTestClient& client, AudioEngine& engine)
    {
        const auto blocks = engine.getCallbackCount() + 20;
        runMessagesUntil ([&] { return engine.getCallbackCount() >= blocks; });
        client.startRecording();
        return runMessagesUntil ([&] { return client.waitForRecording (0.0); });
    }

    int deviceStartLines() const { return log.countContaining ("[Diag] device start"); }

    juce::ScopedJuceInitialiser_GUI gui;
    CapturedLog log;
    Alerts::Recorder alerts;
    EngineSettings settings;
};

// Four mono channels, each fed its own tone from outside in place of the
// interface: the console's feeds come through a patchbay. An input port
// unplugged from outside silences its own channel and no other; an output
// port unplugged takes its channel's sound to nobody; every other channel
// keeps its input and its output, and nothing restarts.
TEST_F (JackPatch, AnUnpluggedPortSilencesOnlyItsOwnChannel)
{
    JackServer server (48000, 128, 4);
    auto engine = startEngine();
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    ASSERT_EQ (rack.numPhysicalInputs, 4);
    for (int ch = 0; ch < 4; ++ch)
    {
        const int index = rack.addChannel (1);
        ASSERT_EQ (rack.channels[(size_t) index]->firstInputCh, ch);
        ASSERT_EQ (rack.channels[(size_t) index]->firstOutputCh, ch);
    }

    JackTestClient console (server.name(), 4, 4, 1.0);
    const float peaks[] = { 0.1f, 0.2f, 0.3f, 0.4f };
    for (int ch = 0; ch < 4; ++ch)
    {
        ASSERT_TRUE (console.disconnect (systemCapture (ch + 1), hostInput (ch + 1)));
        ASSERT_TRUE (console.connect (console.outputPort (ch), hostInput (ch + 1)));
        ASSERT_TRUE (console.connect (hostOutput (ch + 1), console.inputPort (ch)));
        console.setSignal (ch, tone (peaks[ch]), true);
    }
    const int startsBefore = deviceStartLines();

    // Each recorder input hears the channel of its own index: the tone's
    // peak says which channel it came from.
    const auto hears = [&] (const std::vector<float>& expected) {
        std::string wrong;
        for (int ch = 0; ch < 4; ++ch)
        {
            const float heard = console.recordedPeak (ch);
            if (std::abs (heard - expected[(size_t) ch]) > 0.01f)
                wrong += " out_" + std::to_string (ch + 1) + " gave " + std::to_string (heard) + " for "
                         + std::to_string (expected[(size_t) ch]) + ";";
        }
        return wrong;
    };

    ASSERT_TRUE (record (console, *engine));
    EXPECT_EQ (hears ({ 0.1f, 0.2f, 0.3f, 0.4f }), "");

    ASSERT_TRUE (console.disconnect (console.outputPort (1), hostInput (2)));
    ASSERT_TRUE (record (console, *engine));
    EXPECT_EQ (hears ({ 0.1f, 0.0f, 0.3f, 0.4f }), "") << "in_2 unplugged";

    ASSERT_TRUE (console.connect (console.outputPort (1), hostInput (2)));
    ASSERT_TRUE (console.disconnect (hostOutput (2), console.inputPort (1)));
    ASSERT_TRUE (record (console, *engine));
    EXPECT_EQ (hears ({ 0.1f, 0.0f, 0.3f, 0.4f }), "") << "out_2 unplugged";

    ASSERT_TRUE (console.connect (hostOutput (2), console.inputPort (1)));
    ASSERT_TRUE (record (console, *engine));
    EXPECT_EQ (hears ({ 0.1f, 0.2f, 0.3f, 0.4f }), "") << "both plugged back";

    EXPECT_EQ (rack.numPhysicalInputs, 4);
    EXPECT_EQ (rack.numPhysicalOutputs, 4);
    EXPECT_EQ (deviceStartLines(), startsBefore) << log.text();
}

// A recorder connected to an output no channel uses and nothing else feeds
// (a patchbay took it off the interface), and then gone: the plug-ins hear
// nothing of it.
TEST_F (JackPatch, AListenerThatComesAndGoesRestartsNothing)
{
    JackServer server (48000, 128, 4);
    auto engine = startEngine();
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, gainPlugin));
    auto* stats = statsOf (gainPlugin);
    ASSERT_NE (stats, nullptr);
    const auto processed = stats->processCount.load() + 50;
    ASSERT_TRUE (runMessagesUntil ([&] { return stats->processCount.load() >= processed; })) << "it plays";
    settleMessages (2500); // the engine's check has seen every channel passing
    {
        JackTestClient patchbay (server.name(), 0, 0, 0.1);
        ASSERT_TRUE (patchbay.disconnect (hostOutput (3), "system:playback_3"));
    }
    runMessagesUntil ([] { return false; }, 2.0);

    const auto prepares = stats->prepareCount.load();
    const auto resets = stats->resetCount.load();
    const int startsBefore = deviceStartLines();
    const int restartsBefore = log.countContaining ("RECONNECT");
    {
        JackTestClient recorder (server.name(), 0, 1, 0.5);
        ASSERT_TRUE (recorder.connect (hostOutput (3), recorder.inputPort (0)));
        ASSERT_TRUE (record (recorder, *engine));
        ASSERT_TRUE (recorder.disconnect (hostOutput (3), recorder.inputPort (0)));
        settleMessages (500);
        ASSERT_TRUE (recorder.connect (hostOutput (3), recorder.inputPort (0)));
    }
    // The client's end takes its connection with it.
    const auto later = stats->processCount.load() + 100;
    ASSERT_TRUE (runMessagesUntil ([&] { return stats->processCount.load() >= later; }));
    settleMessages (500);

    EXPECT_EQ (stats->prepareCount.load(), prepares);
    EXPECT_EQ (stats->resetCount.load(), resets);
    EXPECT_EQ (deviceStartLines(), startsBefore) << log.text();
    EXPECT_EQ (log.countContaining ("RECONNECT"), restartsBefore) << log.text();
}

// A feed patched by hand and a recorder stay connected when the device is
// opened again, with another block size asked for and with other channels
// ticked; and another program's client is offered as no interface.
TEST_F (JackPatch, ConnectionsMadeOutsideOutliveAReopenAndOtherClientsAreNoInterface)
{
    JackServer server (48000, 128, 4);
    auto engine = startEngine();
    ASSERT_NE (engine, nullptr);
    auto& devices = engine->deviceManager;

    JackTestClient patchbay (server.name(), 1, 1, 0.5);
    ASSERT_TRUE (patchbay.connect (patchbay.outputPort (0), hostInput (3)));
    ASSERT_TRUE (patchbay.connect (hostOutput (4), patchbay.inputPort (0)));
    const auto keptOutside = [&] {
        return patchbay.runsConnection (patchbay.outputPort (0), hostInput (3))
               && patchbay.runsConnection (hostOutput (4), patchbay.inputPort (0));
    };

    auto setup = devices.getAudioDeviceSetup();
    setup.bufferSize = 64;
    EXPECT_EQ (devices.setAudioDeviceSetup (setup, true), "");
    settleMessages (300);
    EXPECT_TRUE (keptOutside()) << "over a block size asked for";

    setup = devices.getAudioDeviceSetup();
    setup.useDefaultInputChannels = false;
    setup.inputChannels.clear();
    setup.inputChannels.setRange (0, 2, true);
    EXPECT_EQ (devices.setAudioDeviceSetup (setup, true), "");
    settleMessages (300);
    EXPECT_TRUE (keptOutside()) << "over a change of the channels ticked";
    EXPECT_EQ (devices.getCurrentAudioDevice()->getActiveInputChannels().countNumberOfSetBits(), 2);
    // The program's own connection of a channel no longer ticked is taken back.
    EXPECT_FALSE (patchbay.runsConnection (systemCapture (3), hostInput (3)));
    EXPECT_TRUE (patchbay.runsConnection (systemCapture (1), hostInput (1)));

    auto* type = devices.getCurrentDeviceTypeObject();
    ASSERT_NE (type, nullptr);
    type->scanForDevices();
    settleMessages (300);
    type->scanForDevices();
    const juce::String patchbayName = juce::String (patchbay.outputPort (0)).upToFirstOccurrenceOf (":", false, false);
    for (const bool inputs : { true, false })
    {
        const auto names = type->getDeviceNames (inputs);
        EXPECT_EQ (names, juce::StringArray ("system")) << names.joinIntoString (", ");
        EXPECT_FALSE (names.contains (patchbayName));
    }
}

// A server whose only capture ports are a sink's monitors, as a desktop's
// card and a null sink offer them under PipeWire: the rack's inputs take
// none of them (they carry the rack's own output) and it says so; a source
// listed apart is what the inputs take.
TEST_F (JackPatch, TheInputsTakeASourceAndNeverASinksMonitors)
{
    JackServer server (48000, 128, 2, true, 0);
    const DesktopDevice desktopSink (uniqueClientName ("sink"), DesktopDevice::sink);
    auto engine = std::make_unique<AudioEngine> (&settings.store);
    auto& devices = engine->deviceManager;
    ASSERT_TRUE (runMessagesUntil ([&] { return engine->deviceManager.getCurrentAudioDevice() != nullptr; }))
        << log.text();
    settleMessages (300);

    auto* type = devices.getCurrentDeviceTypeObject();
    EXPECT_TRUE (type->getDeviceNames (true).isEmpty()) << type->getDeviceNames (true).joinIntoString (", ");
    EXPECT_TRUE (type->getDeviceNames (false).contains (desktopSink.name()));
    EXPECT_EQ (devices.getAudioDeviceSetup().inputDeviceName, "");
    EXPECT_TRUE (log.hasLine ("[AUDIO] JACK: no capture device - the rack's inputs are connected to nothing (a sink's "
                              "monitor ports, which carry the rack's own output, are never taken as inputs)."))
        << log.text();

    JackTestClient observer (server.name(), 0, 0, 0.1);
    for (const auto& monitor : observer.findPorts (desktopSink.name() + ":monitor_", true))
        for (const auto& input : observer.findPorts ("ZQCorvane:in_", false))
            EXPECT_FALSE (observer.runsConnection (monitor, input)) << monitor << " -> " << input;

    // The sink as the input side, as the device was taken for both: no such device.
    auto both = devices.getAudioDeviceSetup();
    both.outputDeviceName = both.inputDeviceName = desktopSink.name();
    EXPECT_NE (devices.setAudioDeviceSetup (both, true), "");

    const DesktopDevice desktopSource (uniqueClientName ("source"), DesktopDevice::source);
    ASSERT_TRUE (runMessagesUntil ([&] {
        type->scanForDevices();
        return type->getDeviceNames (true).contains (desktopSource.name());
    }));
    EXPECT_EQ (type->getDeviceNames (true), juce::StringArray (desktopSource.name()));
    auto withSource = devices.getAudioDeviceSetup();
    withSource.outputDeviceName = "system";
    withSource.inputDeviceName = desktopSource.name();
    EXPECT_EQ (devices.setAudioDeviceSetup (withSource, true), "");
    EXPECT_TRUE (runMessagesUntil ([&] {
        return observer.runsConnection (desktopSource.name() + ":capture_FL", hostInput (1))
               && observer.runsConnection (desktopSource.name() + ":capture_FR", hostInput (2));
    })) << log.text();
}

// An interface whose ports the server lists out of their channel order:
// each input of the rack takes the interface's port of its own channel, and
// the device names them in that order.
TEST_F (JackPatch, EachInputTakesThePortOfItsChannelWhateverOrderTheServerListsThemIn)
{
    JackServer server (48000, 128, 2, true, 0);
    const std::vector<std::string> ports { "capture_1", "capture_2", "capture_3", "capture_4" };
    const InterfaceListedOutOfOrder card (uniqueClientName ("card"), ports);
    JackTestClient observer (server.name(), 0, 0, 0.1);
    const auto listed = observer.findPorts (card.name() + ":", true);
    ASSERT_EQ (listed.size(), ports.size());
    ASSERT_NE (listed.front(), card.name() + ":capture_1") << "the server lists the interface's ports in order";

    auto engine = std::make_unique<AudioEngine> (&settings.store);
    auto& devices = engine->deviceManager;
    ASSERT_TRUE (runMessagesUntil ([&] { return devices.getCurrentAudioDevice() != nullptr; })) << log.text();
    settleMessages (300);
    auto withCard = devices.getAudioDeviceSetup();
    withCard.outputDeviceName = "system";
    withCard.inputDeviceName = card.name();
    EXPECT_EQ (devices.setAudioDeviceSetup (withCard, true), "");
    ASSERT_NE (devices.getCurrentAudioDevice(), nullptr);

    const auto names = devices.getCurrentAudioDevice()->getInputChannelNames();
    EXPECT_EQ (names, juce::StringArray ("capture_1", "capture_2", "capture_3", "capture_4"))
        << names.joinIntoString (", ");
    EXPECT_TRUE (runMessagesUntil ([&] {
        for (size_t i = 0; i < ports.size(); ++i)
            if (! observer.runsConnection (card.name() + ":" + ports[i], hostInput ((int) i + 1)))
                return false;
        return true;
    })) << log.text();
    for (size_t i = 0; i < ports.size(); ++i)
        for (size_t other = 0; other < ports.size(); ++other)
        {
            if (other == i)
                continue;
            EXPECT_FALSE (observer.runsConnection (card.name() + ":" + ports[i], hostInput ((int) other + 1)))
                << ports[i] << " -> " << hostInput ((int) other + 1);
        }
}

// The server's block size changed while it runs: the rack is prepared for
// it as at an opening, and in Live Mode a size out of range is held as at
// an opening.
TEST_F (JackPatch, ABlockSizeTheServerChangesIsTakenAsADeviceChange)
{
    JackServer server (48000, 128, 2);
    auto engine = startEngine();
    ASSERT_NE (engine, nullptr);
    auto& rack = engine->rackEngine;
    const int index = rack.addChannel (2);
    ASSERT_TRUE (insertTestPlugin (rack, index, 0, gainPlugin));
    auto* stats = statsOf (gainPlugin);
    ASSERT_NE (stats, nullptr);

    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "64" }));
    ASSERT_TRUE (runMessagesUntil ([&] { return stats->lastPreparedBlockSize.load() == 64; })) << log.text();
    EXPECT_EQ (rack.blockSize, 64);
    EXPECT_TRUE (log.hasLine ("[AUDIO] JACK: the server's block size changed from 128 to 64 samples - the rack is "
                              "prepared for it."))
        << log.text();
    const auto processed = stats->processCount.load() + 50;
    EXPECT_TRUE (runMessagesUntil ([&] { return stats->processCount.load() >= processed; })) << "it plays on";
    EXPECT_EQ (stats->lastBlockSize.load(), 64);

    engine->performanceMode.setMode (PerformanceMode::Live);
    settleMessages();
    ASSERT_TRUE (runJackTool ({ "jack_bufsize", "512" }));
    ASSERT_TRUE (runMessagesUntil ([&] { return stats->lastPreparedBlockSize.load() == 512; })) << log.text();
    EXPECT_TRUE (runMessagesUntil ([&] {
        return log.hasLine ("[WARN] The device runs at 512 samples, above the 256 ceiling. Live Mode keeps the device "
                            "running; 256 samples are asked for when Config Mode returns.");
    })) << log.text();
    EXPECT_EQ (alerts.size(), 1);
}
} // namespace
} // namespace zq::test
