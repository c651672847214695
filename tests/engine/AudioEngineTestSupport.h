#pragma once

// Shared set-up for the audio engine's tests: the user settings store as the
// application configures it, and a message loop the test can run until
// something has happened.

#include "engine/AudioEngine.h"
#include "engine/InternalProcessor.h"
#include "engine/RackChannel.h"
#include "platform/KnownFolders.h"
#include "harness/JuceJackDevice.h"

#include <juce_events/juce_events.h>

#include <functional>

namespace zq::test
{
// The application's settings file, "ZQCorvane.settings" in the program's
// application-data folder, emptied for each test.
class EngineSettings
{
public:
    EngineSettings()
    {
        options.applicationName = "ZQCorvane";
        options.folderName = KnownFolders::applicationData().getFullPathName();
        options.filenameSuffix = ".settings";
        options.storageFormat = juce::PropertiesFile::storeAsXML;
        options.millisecondsBeforeSaving = 3000;
        options.getDefaultFile().deleteFile();
        store.setStorageParameters (options);
    }

    juce::PropertiesFile& user() { return *store.getUserSettings(); }

    // What the next start of the program would find in the file.
    std::unique_ptr<juce::XmlElement> savedDeviceState() const
    {
        juce::PropertiesFile file (options);
        return file.getXmlValue (AudioEngine::deviceStateKey);
    }

    juce::PropertiesFile::Options options;
    juce::ApplicationProperties store;
};

// Runs the message loop for a moment, so that change messages posted so far
// (the device manager's, the performance mode's) are delivered.
inline void settleMessages (int milliseconds = 100)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// Runs the message loop until the condition holds or the time-out ends.
inline bool runMessagesUntil (const std::function<bool()>& condition, double timeoutSeconds = 30.0)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutSeconds * 1000.0;
    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() > end)
            return false;
        settleMessages (20);
    }
    return true;
}

// Whether the engine runs a device that passes the channels the engine asks
// for, and its rack counts them. On a loaded machine the JACK device can
// open late (the engine then starts without one and reopens it seconds
// later) or pass fewer channels until its late connections are read again;
// and the rack takes in the device's channels only when the device
// manager's change message reaches the engine, a moment after the device
// itself passes them. A channel added before then finds no input.
inline bool runsItsDeviceChannels (AudioEngine& engine)
{
    auto* device = engine.deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isPlaying() && ! engine.isRecovering()
        && JuceJackDevice::passesItsChannels (engine.deviceManager, AudioEngine::channelsNeeded,
                                              AudioEngine::channelsNeeded)
        && engine.rackEngine.numPhysicalInputs == device->getActiveInputChannels().countNumberOfSetBits()
        && engine.rackEngine.numPhysicalOutputs == device->getActiveOutputChannels().countNumberOfSetBits();
}

// Runs the message loop until the engine runs its device with every channel
// (see runsItsDeviceChannels); false after the time-out, which leaves room
// for a start without a device and the reopening after it.
inline bool waitUntilItRunsItsDeviceChannels (AudioEngine& engine, double timeoutSeconds = 60.0)
{
    return runMessagesUntil ([&] { return runsItsDeviceChannels (engine); }, timeoutSeconds);
}

// A slot processor that notes every block, and any block that reaches it
// after the engine released it, when the device should have stopped calling.
class BlockProbe final : public InternalProcessor
{
public:
    struct Counters
    {
        std::atomic<int> blocks { 0 };
        std::atomic<int> blocksAfterRelease { 0 };
        std::atomic<bool> released { false };
        std::atomic<bool> destroyed { false };
        std::atomic<bool> releasedWhenDestroyed { false };
    };

    explicit BlockProbe (Counters& c)
        : InternalProcessor (BusesProperties()
                                 .withInput ("In", juce::AudioChannelSet::stereo(), true)
                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true)),
          counters (c)
    {
    }

    ~BlockProbe() override
    {
        counters.releasedWhenDestroyed = counters.released.load();
        counters.destroyed = true;
    }

    const juce::String getName() const override { return "Block Probe"; }
    void prepareToPlay (double, int) override { counters.released = false; }
    void releaseResources() override { counters.released = true; }
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override
    {
        ++counters.blocks;
        if (counters.released)
            ++counters.blocksAfterRelease;
    }

private:
    Counters& counters;
};

// A prepared block probe in the first slot of the given rack channel.
inline bool insertBlockProbe (RackEngine& rack, int channelIndex, BlockProbe::Counters& counters)
{
    juce::PluginDescription description;
    description.name = "Block Probe";
    auto probe = std::make_unique<BlockProbe> (counters);
    probe->prepareToPlay (rack.sampleRate, rack.blockSize);
    return rack.channels[(size_t) channelIndex]->insertPluginInstance (0, std::move (probe), description);
}
} // namespace zq::test
