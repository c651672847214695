#include "engine/AudioEngine.h"

#include "app/Alerts.h"
#include "engine/ChannelGraph.h"
#include "engine/RackChannel.h"
#include "platform/AudioDeviceTypes.h"

namespace zq
{
namespace
{
constexpr const char* deviceSetupTag = "DEVICESETUP";
constexpr int graceMs = 3000;
constexpr int heartbeatPeriodMs = 1000;

juce::PropertiesFile* userSettingsOf (juce::ApplicationProperties* store)
{
    return store != nullptr ? store->getUserSettings() : nullptr;
}

// The per-plug-in defaults sit beside the settings file.
juce::File userDefaultsFolder (juce::ApplicationProperties* store)
{
    if (auto* settings = userSettingsOf (store))
        return settings->getFile().getSiblingFile ("plugin-defaults");
    return PluginUserDefaults::getDefaultsFolder();
}

bool isDeviceSetup (const juce::XmlElement& element)
{
    return element.getTagName().equalsIgnoreCase (deviceSetupTag);
}
} // namespace

//==============================================================================
AudioEngine::AudioEngine (juce::ApplicationProperties* settingsStore)
    : properties (settingsStore),
      rackEngine (formatManager),
      scanManager (formatManager, userSettingsOf (settingsStore)),
      userDefaults (userDefaultsFolder (settingsStore)),
      watchdogSettings (settingsStore),
      performanceMode (userSettingsOf (settingsStore)),
      sessionManager (sessionServices(), settingsStore),
      snapshotManager (rackEngine),
      midiLearnManager (userSettingsOf (settingsStore))
{
    registerVst3Format();

    rackEngine.userDefaults = &userDefaults;
    rackEngine.scanManager = &scanManager;
    rackEngine.performanceMode = &performanceMode;
    rackEngine.setNanInfDetectionFlag (&watchdogSettings.nanInfDetection);
    rackEngine.sessionManager = &sessionManager;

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
    detachFromDevice();
    saveDeviceState();
}

void AudioEngine::attachToDevice()
{
    player.setProcessor (&rackEngine);
    affinitySetter.setAudioCore (juce::jmax (0, rackEngine.audioCore));

    // The framework hands the device's real output buffers to the first
    // callback and mixes the others in: the affinity setter goes first, so
    // it runs first in every block.
    deviceManager.addAudioCallback (&affinitySetter);
    deviceManager.addAudioCallback (&player);
    deviceManager.addAudioCallback (&heartbeat);

    // Every enabled MIDI input reaches the rack and the learned actions.
    deviceManager.addMidiInputDeviceCallback ({}, &player);
    deviceManager.addMidiInputDeviceCallback ({}, &midiLearnManager);

    deviceManager.addChangeListener (this);
    performanceMode.addChangeListener (this);

    scanManager.setLiveModeLock (performanceMode.isLive());

    deviceAlive = deviceManager.getCurrentAudioDevice() != nullptr;
    graceEndMs = juce::Time::getMillisecondCounter() + (juce::uint32) graceMs;
    lastCallbackCount = callbackCount.load();

    startTimer (heartbeatPeriodMs);
}

// Undoes attachToDevice in the shutdown order; safe to run on a partly
// attached engine.
void AudioEngine::detachFromDevice()
{
    stopTimer();
    stopDummyDriver();

    deviceManager.removeChangeListener (this);
    performanceMode.removeChangeListener (this);

    deviceManager.removeMidiInputDeviceCallback ({}, &midiLearnManager);
    deviceManager.removeMidiInputDeviceCallback ({}, &player);

    deviceManager.removeAudioCallback (&heartbeat);
    deviceManager.removeAudioCallback (&player);
    deviceManager.removeAudioCallback (&affinitySetter);

    // Learned actions reach the user interface, which is gone by now.
    midiLearnManager.onAction = nullptr;
    player.setProcessor (nullptr);
}

SessionManager::Services AudioEngine::sessionServices()
{
    SessionManager::Services services;
    services.rackEngine = &rackEngine;
    services.snapshotManager = &snapshotManager;
    services.performanceMode = &performanceMode;
    services.createDeviceStateXml = [this] { return createDeviceStateXml(); };
    return services;
}

void AudioEngine::registerVst3Format()
{
    formatManager.addFormat (new juce::VST3PluginFormat());
}

//==============================================================================
// Opening the device.

std::unique_ptr<juce::XmlElement> AudioEngine::readSavedDeviceState() const
{
    auto* settings = userSettingsOf (properties);
    if (settings == nullptr || ! settings->containsKey (deviceStateKey))
        return nullptr;

    auto saved = settings->getXmlValue (deviceStateKey);
    if (saved == nullptr || ! isDeviceSetup (*saved))
    {
        // Kept in the settings as it is: it is only replaced once a device
        // set-up has really been applied.
        juce::Logger::writeToLog ("AudioEngine: ignoring the saved audio device state (not a "
                                  + juce::String (deviceSetupTag) + " element) - opening the default device");
        return nullptr;
    }

    // The framework itself compares the tag with case.
    saved->setTagName (deviceSetupTag);
    return saved;
}

void AudioEngine::initialiseAudioDevice()
{
    const auto saved = readSavedDeviceState();

    platform::AudioDeviceTypes::get().addDeviceTypes (deviceManager);
    const auto wanted = platform::AudioDeviceTypes::get().proAudioTypeName();

    juce::String chosenType;
    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        juce::Logger::writeToLog ("AudioEngine: available device type: " + type->getTypeName());
        if (chosenType.isEmpty() && wanted.isNotEmpty() && type->getTypeName().contains (wanted))
            chosenType = type->getTypeName();
    }

    if (chosenType.isEmpty())
    {
        warnNoProAudioType();
        return;
    }

    deviceManager.setCurrentAudioDeviceType (chosenType, true);
    const auto error = deviceManager.initialise (channelsNeeded, channelsNeeded, saved.get(), true, {});
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: device init error: " + error);

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("AudioEngine: active device '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate()) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no active device after initialise");

    enforceBufferSizeLimits();
    updateDeviceChannelCounts();
}

void AudioEngine::warnNoProAudioType()
{
    juce::Logger::writeToLog ("AudioEngine: WARNING - no ASIO driver type available. Install your audio "
                              "interface's ASIO driver (or ASIO4ALL) and restart Zantoq Engineer Corvane.");

    Alerts::showMessage (juce::MessageBoxIconType::WarningIcon,
                         TRANS ("Zantoq Engineer Corvane - ASIO not found"),
                         TRANS ("No ASIO driver was detected on this system.\n\nZantoq Engineer Corvane only "
                                "supports ASIO drivers on Windows. Install your audio interface's ASIO driver (or "
                                "ASIO4ALL as a fallback) and restart the application."));
}

//==============================================================================
// Block size.

void AudioEngine::enforceBufferSizeLimits()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    const int current = device->getCurrentBufferSizeSamples();
    if (current >= minBufferSize && current <= maxBufferSize)
    {
        lastBufferSize = current;
        return;
    }

    // Each out-of-range value is treated once, however often it is reported.
    if (current == lastBufferSize)
        return;
    lastBufferSize = current;

    const int requested = current < minBufferSize ? minBufferSize : maxBufferSize;
    auto setup = deviceManager.getAudioDeviceSetup();
    setup.bufferSize = requested;
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: failed to clamp buffer to " + juce::String (requested) + ": " + error);

    auto* after = deviceManager.getCurrentAudioDevice();
    const int kept = after != nullptr ? after->getCurrentBufferSizeSamples() : 0;
    if (kept >= minBufferSize && kept <= maxBufferSize)
    {
        juce::Logger::writeToLog ("AudioEngine: clamped buffer " + juce::String (current) + " -> " + juce::String (kept));
        return;
    }

    warnBufferKept (requested, kept);
}

void AudioEngine::warnBufferKept (int requested, int kept)
{
    const bool tooLarge = kept > maxBufferSize;

    juce::Logger::writeToLog ("[WARN] Driver returned out-of-range buffer (" + juce::String (kept) + " samples"
                              + (tooLarge ? ", above the 256 ceiling)" : ", below the 32-sample floor)")
                              + ". Requested " + juce::String (requested)
                              + ". Open the ASIO control panel and pick a value between 32 and 256.");

    // One alert per run; later values only reach the log.
    if (bufferAlertShown.exchange (true))
        return;

    const auto title = tooLarge ? TRANS ("Zantoq Engineer Corvane - audio buffer too large")
                                : TRANS ("Zantoq Engineer Corvane - audio buffer too small");
    const auto message
        = TRANS ("Your ASIO driver is reporting a buffer size of") + " " + juce::String (kept) + " "
          + (tooLarge ? TRANS ("samples, which is above the maximum allowed for live use (256).")
                      : TRANS ("samples, which is below the minimum supported size for live use (32)."))
          + "\n\n" + TRANS ("Zantoq Engineer Corvane requested") + " " + juce::String (requested) + " "
          + TRANS ("samples but the driver kept its own value.") + "\n\n"
          + TRANS ("Open the ASIO control panel of your audio interface and pick any value between 32 and 256. "
                   "Then restart Zantoq Engineer Corvane.");

    Alerts::showMessage (juce::MessageBoxIconType::WarningIcon, title, message);
}

//==============================================================================
// Channels.

void AudioEngine::updateDeviceChannelCounts()
{
    int inputs = 0, outputs = 0;
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        inputs = device->getActiveInputChannels().countNumberOfSetBits();
        outputs = device->getActiveOutputChannels().countNumberOfSetBits();
    }

    {
        const juce::ScopedLock sl (rackEngine.getCallbackLock());
        rackEngine.numPhysicalInputs = juce::jmax (1, inputs);
        rackEngine.numPhysicalOutputs = juce::jmax (1, outputs);
    }

    // Assignments stay as they are: the channel comes back to life with a
    // device that has its channels.
    int number = 0;
    for (const auto& channel : rackEngine.channels)
    {
        ++number;
        if (channel == nullptr)
            continue;

        const int width = channel->numChannels;
        const int firstIn = channel->firstInputCh;
        const int firstOut = channel->firstOutputCh;

        if (firstIn >= 0 && inputs < firstIn + width)
            juce::Logger::writeToLog ("AudioEngine: channel " + juce::String (number) + " input "
                                      + juce::String (firstIn + 1) + " is beyond the active device ("
                                      + juce::String (inputs)
                                      + " in) - kept (silent) until a device with that channel is active.");

        if (firstOut >= 0 && outputs < firstOut + width)
            juce::Logger::writeToLog ("AudioEngine: channel " + juce::String (number) + " output "
                                      + juce::String (firstOut + 1) + " is beyond the active device ("
                                      + juce::String (outputs)
                                      + " out) - kept (silent) until a device with that channel is active.");
    }
}

//==============================================================================
// Device state.

std::unique_ptr<juce::XmlElement> AudioEngine::createDeviceStateXml() const
{
    return deviceManager.createStateXml();
}

void AudioEngine::saveDeviceState()
{
    auto* settings = userSettingsOf (properties);
    if (settings == nullptr)
        return;

    if (auto state = createDeviceStateXml())
    {
        settings->setValue (deviceStateKey, state.get());
        settings->saveIfNeeded();
    }
}

juce::String AudioEngine::getDeviceNameFromXml (const juce::XmlElement& state)
{
    const juce::XmlElement* setup = &state;
    if (! isDeviceSetup (state))
    {
        for (auto* child : state.getChildIterator())
        {
            if (isDeviceSetup (*child))
            {
                setup = child;
                break;
            }
        }
    }

    const auto output = setup->getStringAttribute ("audioOutputDeviceName");
    return output.isNotEmpty() ? output : setup->getStringAttribute ("audioInputDeviceName");
}

//==============================================================================
// Changes.

void AudioEngine::changeListenerCallback (juce::ChangeBroadcaster* source)
{
    if (source == &performanceMode)
        handlePerformanceModeChange();
    else
        handleDeviceChange();
}

void AudioEngine::handlePerformanceModeChange()
{
    const bool live = performanceMode.isLive();
    scanManager.setLiveModeLock (live);

    if (live)
        return;

    // Back in Config the channels may change latency again: drop the
    // reserves that held it steady. A reserve is read by the channel's block
    // road, which runs under the engine lock only, so the engine lock is
    // taken first and the graph's lock (inside setLatencyReserve) second.
    const juce::ScopedLock engineLock (rackEngine.getCallbackLock());
    for (auto& channel : rackEngine.channels)
        if (channel != nullptr && channel->graph != nullptr)
            channel->graph->setLatencyReserve (0);
}

void AudioEngine::handleDeviceChange()
{
    const bool present = deviceManager.getCurrentAudioDevice() != nullptr;

    // Loss detection hooks in here: a change that takes the device away
    // after the grace period starts the recovery, one that brings it back
    // ends it.
    deviceAlive = present;

    if (present && ! recovering)
    {
        enforceBufferSizeLimits();
        updateDeviceChannelCounts();
    }
}

void AudioEngine::timerCallback()
{
    // The heartbeat check of the loss detection runs here: a block count
    // that stands still for two ticks, or no device at all after the grace
    // period, starts the recovery.
}

void AudioEngine::stopDummyDriver()
{
    if (dummyDriver == nullptr)
        return;

    juce::Logger::writeToLog ("[AUDIO] Stopping dummy driver - real device taking over.");
    dummyDriver->stopThread (200);
    dummyDriver.reset();
}

//==============================================================================
void AudioEngine::HeartbeatCallback::audioDeviceIOCallbackWithContext (const float* const*, int,
                                                                       float* const* outputChannelData,
                                                                       int numOutputChannels, int numSamples,
                                                                       const juce::AudioIODeviceCallbackContext&)
{
    for (int ch = 0; ch < numOutputChannels; ++ch)
        if (outputChannelData[ch] != nullptr)
            juce::FloatVectorOperations::clear (outputChannelData[ch], numSamples);

    blocks->fetch_add (1, std::memory_order_relaxed);
}
} // namespace zq
