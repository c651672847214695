#include "engine/AudioEngine.h"

#include "services/Alerts.h"
#include "services/LogText.h"
#include "services/MidiDeviceChoices.h"
#include "engine/ChannelGraph.h"
#include "engine/EngineEditLock.h"
#include "engine/MemoryLocking.h"
#include "engine/RackChannel.h"
#include "services/SettingsFileGuard.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredNumber.h"
#include "services/StoredXml.h"
#include "services/StuckAudio.h"
#include "platform/ServerBlockSize.h"
#include "platform/AudioDeviceTypes.h"
#include "platform/JackDeviceType.h"
#include "platform/MillisecondClock.h"
#include "platform/RealtimeRunLimit.h"
#include "platform/ThreadControl.h"

#include <sstream>
#include <utility>
#include <vector>

namespace zq
{
namespace
{

// The settings store parses its file itself, following whatever DOCTYPE it
// holds: a file it must not read goes aside, or stays unread, before the
// first member opens it. (The application vets it before it opens the store
// itself.)
juce::ApplicationProperties* withSettingsFileVetted (juce::ApplicationProperties* store)
{
    if (store != nullptr)
        SettingsFileGuard::vet (*store);
    return store;
}
} // namespace


//==============================================================================
AudioEngine::AudioEngine (juce::ApplicationProperties* settingsStore)
    : properties (withSettingsFileVetted (settingsStore)),
      rackEngine (registerVst3Format()),
      scanManager (formatManager, userSettingsOf (settingsStore)),
      watchdogSettings (settingsStore),
      performanceMode (userSettingsOf (settingsStore)),
      snapshotManager (rackEngine),
      midiLearnManager (userSettingsOf (settingsStore)),
      storedDeviceSetup (deviceManager, [this] { return createDeviceStateXml(); }),
      sessionManager (sessionServices(), settingsStore)
{
    rackEngine.userDefaults = &userDefaults;
    rackEngine.scanManager = &scanManager;
    rackEngine.performanceMode = &performanceMode;
    rackEngine.setNanInfDetectionFlag (&watchdogSettings.nanInfDetection);
    // A plug-in missing from a session comes back once a scan finds its file.
    scanManager.onAnyScanFinished = [this] { retryMissingPluginsAfterScan(); };
    // The scan lock (which stops a running scan) holds from the first moment
    // of Live Mode, before anything can be told of the change.
    performanceMode.onSwitching = [this] (PerformanceMode::Mode next) {
        scanManager.setLiveModeLock (next == PerformanceMode::Live);
        // A test signal replaces every input: the show plays the inputs from
        // the moment Live Mode begins.
        if (next == PerformanceMode::Live)
            rackEngine.testSignal = TestSignalGenerator::off;
    };

    // Nothing may stay registered with the device when construction fails:
    // the device manager outlives every other member.
    try
    {
        initialiseAudioDevice();
        attachToDevice();
    }
    catch (...)
    {
        detachFromDevice();
        throw;
    }
}

AudioEngine::~AudioEngine()
{
    scanManager.onAnyScanFinished = nullptr;
    performanceMode.onSwitching = nullptr;
    detachFromDevice();
    saveDeviceState();
    MidiDeviceChoices::forgetFakeChoices (deviceManager);
}

bool AudioEngine::takeDown (std::unique_ptr<AudioEngine>& engine)
{
    if (engine == nullptr || engine->blocksLeaveWithin (stuckBlockBoundMs))
    {
        engine.reset();
        return true;
    }

    juce::Logger::writeToLog ("[AUDIO] Quit: a block has been inside the audio callback for over "
                              + juce::String (stuckBlockBoundMs) + " ms (a plug-in that does not return from its "
                              "process call) - the audio engine is left to it and the process ends without taking "
                              "it down.");
    engine->stopTimer();
    // What the engine's deletion would have written is written now.
    engine->saveDeviceState();
    engine->scanManager.saveSettings();
    // Deliberately never deleted: the stuck block runs inside it until the
    // process ends.
    [[maybe_unused]] auto* leftToTheStuckBlock = engine.release();
    return false;
}

SessionManager::Services AudioEngine::sessionServices()
{
    SessionManager::Services services;
    services.rackEngine = &rackEngine;
    services.snapshotManager = &snapshotManager;
    services.performanceMode = &performanceMode;
    // A session saved while Live Mode holds its own set-up back keeps that
    // set-up, not the device the show happens to run on.
    services.createDeviceStateXml = [this] {
        return heldSessionDeviceSetup != nullptr && sessionManager.getCurrentFile() == heldSessionFile
                   ? std::make_unique<juce::XmlElement> (*heldSessionDeviceSetup)
                   : createDeviceStateXml();
    };
    services.deviceSetup = &storedDeviceSetup;
    return services;
}

juce::AudioPluginFormatManager& AudioEngine::registerVst3Format()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
    return formatManager;
}
juce::PropertiesFile* AudioEngine::userSettingsOf (juce::ApplicationProperties* store)
{
    return store != nullptr ? store->getUserSettings() : nullptr;
}

// A JACK server owns its rate and block size: a session saved at other
// values opens at the server's, which the user should be able to read.
// Sizes outside 32..256 have already been reported by the limit check.
void AudioEngine::logRateOrSizeKeptByDriver (double requestedRate, int requestedSize)
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    const double rate = device->getCurrentSampleRate();
    const int size = device->getCurrentBufferSizeSamples();
    const bool sizeInRange = size >= minBufferSize && size <= maxBufferSize;
    if (rate != requestedRate)
        juce::Logger::writeToLog ("AudioEngine: the driver kept its own sample rate " + formatSampleRate (rate)
                                  + " Hz (the session asked for " + formatSampleRate (requestedRate) + " Hz)");
    // A server that answers later has not said yet.
    const auto* server = platform::ServerBlockSize::of (device);
    const bool asked = server != nullptr && server->blockSizeAsked() == requestedSize;
    if (size != requestedSize && sizeInRange && ! asked)
        juce::Logger::writeToLog ("AudioEngine: the driver kept its own buffer size " + juce::String (size)
                                  + " samples (the session asked for " + juce::String (requestedSize) + ")");
}

//==============================================================================
// Changes.

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &performanceMode)
        handlePerformanceModeChange();
    else
        recovery.handleDeviceChange();
}

void AudioEngine::handlePerformanceModeChange()
{
    if (performanceMode.isLive())
        return;

    applyHeldSessionDeviceSetup();
    askHeldBufferRequest();

    // Back in Config the channels may change latency again: drop the
    // reserves that held it steady. A reserve is read by the channel's block
    // road, which runs under the engine lock only, so the engine lock is
    // taken first and the graph's lock (inside setLatencyReserve) second.
    {
        const EngineEditLock engineLock (rackEngine, "Dropping the latency reserves of Live Mode");
        if (engineLock.isHeld())
            for (auto& channel : rackEngine.channels)
                if (channel != nullptr && channel->graph != nullptr)
                    channel->graph->setLatencyReserve (0);
    }

    // What Live Mode held back loads now: every missing plug-in when a scan
    // ended on stage, else those the Live Mode weighing refused.
    const bool retryAll = std::exchange (missingRetryDue, false);
    for (auto& channel : rackEngine.channels)
        if (channel != nullptr)
            channel->retryMissingSlots (! retryAll);
}

void AudioEngine::retryMissingPluginsAfterScan()
{
    if (performanceMode.isLive())
    {
        missingRetryDue = true;
        juce::Logger::writeToLog ("[PerformanceMode] a plugin scan ended in Live Mode: missing plugins are tried again "
                                  "when Config Mode begins");
        return;
    }
    for (auto& channel : rackEngine.channels)
        if (channel != nullptr)
            channel->retryMissingSlots();
}

bool AudioEngine::isDeviceRunning() const
{
    auto* device = deviceManager.getCurrentAudioDevice();
    return device != nullptr && device->isOpen() && device->isPlaying();
}
} // namespace zq
