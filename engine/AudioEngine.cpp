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
constexpr const char* deviceSetupTag = "DEVICESETUP";
// The framework's attribute of a device set-up that holds the sample rate.
constexpr const char* sampleRateAttribute = "audioDeviceRate";
constexpr int graceMs = 3000;
constexpr int heartbeatPeriodMs = 1000;

// Device-loss recovery.
constexpr int stalledTicksForLoss = 2;
constexpr int firstPollIntervalSec = 3;
constexpr int backOffPollIntervalSec = 10;
constexpr int backOffAfterSec = 60;
constexpr int fallbackFromAttempt = 4;
constexpr double dummyDefaultRate = 48000.0;
constexpr int dummyDefaultBlockSize = 256;
constexpr int dummyStopTimeoutMs = 200;

// How often a device that passes fewer channels than asked is opened again.
constexpr int maxChannelReopens = 5;

// Stops the dummy driver's thread without ever killing it: the framework
// kills a thread that outlives stopThread's time-out, which on this system
// aborts the process, and a thread killed inside a block would leave the
// engine lock held. A block that takes longer than the time-out (a plug-in
// that stalls) is waited for, and the log says so.
void stopPatiently (juce::Thread& thread, int timeoutMs)
{
    thread.signalThreadShouldExit();
    thread.notify();
    if (thread.waitForThreadToExit (timeoutMs))
        return;

    juce::Logger::writeToLog ("[AUDIO] Dummy driver still inside a block after " + juce::String (timeoutMs)
                              + " ms - waiting for it to finish.");
    thread.waitForThreadToExit (-1);
}

juce::uint32 nowMs()
{
    return platform::MillisecondClock::get().now();
}

// The saved set-up is listed when every device it names is listed: a set-up
// that names an input no longer there cannot be reopened, and one that names
// no device at all would only close the device again.
bool isListed (const juce::AudioDeviceManager::AudioDeviceSetup& setup,
               const juce::StringArray& outputs, const juce::StringArray& inputs)
{
    if (setup.outputDeviceName.isEmpty() && setup.inputDeviceName.isEmpty())
        return false;
    if (setup.outputDeviceName.isNotEmpty() && ! outputs.contains (setup.outputDeviceName))
        return false;
    if (setup.inputDeviceName.isNotEmpty() && ! inputs.contains (setup.inputDeviceName))
        return false;
    return true;
}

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

juce::PropertiesFile* userSettingsOf (juce::ApplicationProperties* store)
{
    return store != nullptr ? store->getUserSettings() : nullptr;
}

bool isDeviceSetup (const juce::XmlElement& element)
{
    return element.getTagName().equalsIgnoreCase (deviceSetupTag);
}

// What the start asked of the device: the saved set-up's chosen channels, as
// the manager read them, where it still keeps them chosen (it falls back to
// the default device when the saved one cannot be opened).
juce::AudioDeviceManager::AudioDeviceSetup channelsAskedAtStart (juce::AudioDeviceManager::AudioDeviceSetup setup,
                                                                  const juce::XmlElement* saved)
{
    if (saved == nullptr)
        return setup;
    const auto chosen = [saved] (bool useDefault, const char* attribute, juce::BigInteger& channels) {
        if (! useDefault && saved->hasAttribute (attribute))
            channels.parseString (saved->getStringAttribute (attribute), 2);
    };
    chosen (setup.useDefaultInputChannels, "audioDeviceInChans", setup.inputChannels);
    chosen (setup.useDefaultOutputChannels, "audioDeviceOutChans", setup.outputChannels);
    return setup;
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

bool AudioEngine::blocksLeaveWithin (int boundMs)
{
    const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) boundMs;
    if (dummyDriver != nullptr)
    {
        dummyDriver->signalThreadShouldExit();
        dummyDriver->notify();
        if (! dummyDriver->waitForThreadToExit (boundMs))
            return false;
    }

    // The device's thread holds this lock for as long as a block is inside
    // any of the engine's callbacks, and every removal of one takes it.
    auto& callbackLock = deviceManager.getAudioCallbackLock();
    for (;;)
    {
        if (callbackLock.tryEnter())
        {
            callbackLock.exit();
            return true;
        }
        if (juce::Time::getMillisecondCounter() >= until)
            return false;
        juce::Thread::sleep (1);
    }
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
    graceEndMs = nowMs() + (juce::uint32) graceMs;
    graceOver = false;
    lastCallbackCount = callbackCount.load();

    startTimer (heartbeatPeriodMs);
}

// Undoes attachToDevice in the shutdown order; safe to run on a partly
// attached engine.
void AudioEngine::detachFromDevice()
{
    stopTimer();

    // The dummy driver prepared the rack for itself; with it gone nothing
    // runs the rack any more, so it is released as the player would release
    // it when its device stops.
    const bool dummyRan = dummyDriver != nullptr;
    stopDummyDriver();
    if (dummyRan)
        rackEngine.releaseResources();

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

//==============================================================================
// Opening the device.

std::unique_ptr<juce::XmlElement> AudioEngine::readSavedDeviceState (juce::PropertiesFile* settings)
{
    if (settings == nullptr || ! settings->containsKey (deviceStateKey))
        return nullptr;

    auto saved = StoredXml::parseText (settings->getValue (deviceStateKey), "settings value '" + juce::String (deviceStateKey) + "'");
    if (saved == nullptr || ! isDeviceSetup (*saved))
    {
        // Kept in the settings as it is: it is only replaced once a device
        // set-up has really been applied.
        juce::Logger::writeToLog ("AudioEngine: ignoring the saved audio device state (not a "
                                  + juce::String (deviceSetupTag) + " element in '" + deviceStateKey
                                  + "') - opening the default device");
        return nullptr;
    }

    // The framework itself compares the tag with case, and reads the rate as
    // a number whatever the text: one that is no number is left out, so the
    // device keeps its own rate. An attribute written twice reads as its
    // first, and the one after it as soon as the first is gone: every one
    // goes.
    saved->setTagName (deviceSetupTag);
    if (saved->hasAttribute (sampleRateAttribute) && ! StoredNumber::read (saved->getStringAttribute (sampleRateAttribute)))
    {
        juce::Logger::writeToLog ("AudioEngine: the saved sample rate \"" + LogText::oneLine (saved->getStringAttribute (sampleRateAttribute))
                                  + "\" in '" + deviceStateKey + "' is not a number - the device's own rate is used");
        while (saved->hasAttribute (sampleRateAttribute))
            saved->removeAttribute (sampleRateAttribute);
    }
    return saved;
}

void AudioEngine::initialiseAudioDevice()
{
    const auto saved = readSavedDeviceState (userSettingsOf (properties));

    platform::AudioDeviceTypes::get().addDeviceTypes (deviceManager);
    const auto wanted = platform::AudioDeviceTypes::get().proAudioTypeName();

    juce::String chosenType;
    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        juce::Logger::writeToLog ("AudioEngine: available device type: " + type->getTypeName());
        if (chosenType.isEmpty() && wanted.isNotEmpty() && type->getTypeName().contains (wanted))
            chosenType = type->getTypeName();
    }

    // The device opened at start is the program's choice, not an edit.
    struct AdoptAtEnd
    {
        StoredDeviceSetup& setup;
        ~AdoptAtEnd() { setup.adoptCurrent(); }
    } adoptAtEnd { storedDeviceSetup };

    if (chosenType.isEmpty())
    {
        warnNoProAudioType();
        return;
    }

    deviceManager.setCurrentAudioDeviceType (chosenType, true);
    auto error = deviceManager.initialise (channelsNeeded, channelsNeeded, saved.get(), true, {});
    // JACK's library locks memory of its own to connect: under a lock limit
    // the program's locks may have left it too little. Once more without them.
    if (deviceManager.getCurrentAudioDevice() == nullptr && MemoryLocking::releaseForAudioDevice())
    {
        if (error.isNotEmpty())
            juce::Logger::writeToLog ("AudioEngine: device init error: " + error);
        juce::Logger::writeToLog ("AudioEngine: opening the device again with the program's memory locks given back");
        if (auto* type = deviceManager.getCurrentDeviceTypeObject())
            type->scanForDevices();
        error = deviceManager.initialise (channelsNeeded, channelsNeeded, saved.get(), true, {});
    }
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("AudioEngine: device init error: " + error);
    channelRequest.takeAsked (channelsAskedAtStart (deviceManager.getAudioDeviceSetup(), saved.get()), deviceManager);
    if (saved != nullptr)
        MidiDeviceChoices::restoreFakeChoices (deviceManager, *saved);

    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        juce::Logger::writeToLog ("AudioEngine: active device '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate()) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
        MemoryLocking::lockAgainAfterAudioDevice();
    }
    else
        juce::Logger::writeToLog ("AudioEngine: WARNING - no active device after initialise");

    enforceBufferSizeLimits();
    updateDeviceChannelCounts();
}

void AudioEngine::warnNoProAudioType()
{
    juce::Logger::writeToLog ("AudioEngine: WARNING - no JACK driver type available. Start a JACK server for your "
                              "audio interface (install JACK first if it is missing) and restart Zantoq Engineer "
                              "Corvane.");

    // Shown while the engine is being built, before the main window: a
    // notice, which that window can neither hide nor wait behind.
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon,
                        TRANS ("Zantoq Engineer Corvane - JACK not found"),
                        TRANS ("No JACK server was detected on this system.\n\nZantoq Engineer Corvane only "
                               "supports JACK on Linux. Start a JACK server for your audio interface (install "
                               "JACK first if it is missing) and restart the application."));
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
        bufferRequestWaitsForConfig = false;
        return;
    }

    // Each out-of-range value is treated once, however often it is reported.
    if (current == lastBufferSize)
        return;
    lastBufferSize = current;

    const int requested = current < minBufferSize ? minBufferSize : maxBufferSize;
    if (performanceMode.isLive())
    {
        holdBufferRequestUntilConfigMode (current, requested);
        return;
    }

    auto setup = channelRequest.appliedTo (deviceManager.getAudioDeviceSetup());
    setup.bufferSize = requested;
    const auto error = applyDeviceSetupItself (setup);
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

// Asking the device for another size reopens it: an audible gap, and on
// JACK a futile one (the server keeps its size) that also drops the
// connections made outside the program. On stage the device is reopened
// only to recover a lost one; the request waits for Config Mode.
void AudioEngine::holdBufferRequestUntilConfigMode (int current, int requested)
{
    const bool tooLarge = current > maxBufferSize;
    juce::Logger::writeToLog ("[WARN] The device runs at " + juce::String (current) + " samples"
                              + (tooLarge ? ", above the 256 ceiling" : ", below the 32-sample floor")
                              + ". Live Mode keeps the device running; " + juce::String (requested)
                              + " samples are asked for when Config Mode returns.");

    // One notice while the request waits, however often the size changes.
    if (std::exchange (bufferRequestWaitsForConfig, true))
        return;

    showBufferNotice (current,
                      TRANS ("Live Mode keeps the audio device running: asking for another size would reopen it and "
                             "interrupt the sound. Zantoq Engineer Corvane asks for %size% samples when you switch "
                             "back to Config Mode.")
                          .replace ("%size%", juce::String (requested)));
}

// The notice of a block size out of range: what the server runs, what the
// program did about it, and where the user changes it. It comes when the
// server changes its block size, which may be in the middle of a show: a
// notice, so the rack stays in reach.
void AudioEngine::showBufferNotice (int current, const juce::String& whatTheProgramDid)
{
    const bool tooLarge = current > maxBufferSize;
    const auto title = tooLarge ? TRANS ("Zantoq Engineer Corvane - audio buffer too large")
                                : TRANS ("Zantoq Engineer Corvane - audio buffer too small");
    const auto message
        = TRANS ("Your JACK server is reporting a buffer size of") + " " + juce::String (current) + " "
          + (tooLarge ? TRANS ("samples, which is above the maximum allowed for live use (256).")
                      : TRANS ("samples, which is below the minimum supported size for live use (32)."))
          + "\n\n" + whatTheProgramDid + "\n\n"
          + TRANS ("Open the settings of your JACK server and pick any block size (frames per period) between 32 "
                   "and 256. The rack follows the server's block size by itself: Zantoq Engineer Corvane needs no "
                   "restart.");
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, title, message);
}

void AudioEngine::askHeldBufferRequest()
{
    if (! std::exchange (bufferRequestWaitsForConfig, false))
        return;
    // The value was seen in Live Mode: it is treated anew.
    lastBufferSize = -1;
    enforceBufferSizeLimits();
}

void AudioEngine::warnBufferKept (int requested, int kept)
{
    const bool tooLarge = kept > maxBufferSize;

    juce::Logger::writeToLog ("[WARN] Driver returned out-of-range buffer (" + juce::String (kept) + " samples"
                              + (tooLarge ? ", above the 256 ceiling)" : ", below the 32-sample floor)")
                              + ". Requested " + juce::String (requested)
                              + ". Open the JACK server's settings and pick a block size between 32 and 256.");

    // One alert per run; later values only reach the log.
    if (bufferAlertShown.exchange (true))
        return;

    showBufferNotice (kept, TRANS ("Zantoq Engineer Corvane requested") + " " + juce::String (requested) + " "
                                + TRANS ("samples but the driver kept its own value."));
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

    // Read on the message thread only (placing a new channel, preparing the
    // rack), so no lock: this runs on every device change message, and a
    // block stuck inside a plug-in holds the engine lock for as long as it
    // stays.
    rackEngine.numPhysicalInputs = juce::jmax (1, inputs);
    rackEngine.numPhysicalOutputs = juce::jmax (1, outputs);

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

// A device that passes fewer channels than asked read its connections
// before the server ran them. Its own notices of the connections may bring
// it a second read; a tick later it is opened again with the channels asked,
// by then in a graph the server runs, a few times at most.
void AudioEngine::checkDeviceChannels()
{
    if (channelRequest.followManager (deviceManager))
        resetChannelReopens();

    // The late read of connections is the JACK device's alone; another
    // kind's channels are what it opened with.
    auto* device = deviceManager.getCurrentAudioDevice();
    if (recovering || device == nullptr || ! isDeviceRunning() || device->getTypeName() != "JACK")
        return;

    if (channelRequest.isPassedBy (*device))
    {
        if (channelReopens > 0)
            juce::Logger::writeToLog ("[AUDIO] The device passes every channel asked for after "
                                      + juce::String (channelReopens) + " reopening(s).");
        resetChannelReopens();
        everyChannelPassedSinceOpen = true;
        return;
    }

    // Only an opening's own late connections are mended: channels that went
    // after the device passed them all were disconnected from outside (a
    // patchbay), and connecting them again would sound where the user took
    // the sound away.
    if (everyChannelPassedSinceOpen)
        return;

    if (channelReopens >= maxChannelReopens)
    {
        if (! std::exchange (channelShortfallLogged, true))
            juce::Logger::writeToLog ("[AUDIO] WARNING - the device '" + device->getName()
                                      + "' still passes fewer channels than asked after "
                                      + juce::String (channelReopens) + " reopenings ("
                                      + channelRequest.describeShortfall (*device)
                                      + "). The missing channels stay silent until the JACK connections change.");
        return;
    }

    // Short of all its channels the device calls back no block: meanwhile
    // that is no loss for the heartbeat.
    lastCallbackCount = callbackCount.load();
    stalledTicks = 0;

    if (std::exchange (channelsFoundShort, true))
        reopenWithChannelsAsked (*device);
}

void AudioEngine::reopenWithChannelsAsked (juce::AudioIODevice& device)
{
    ++channelReopens;
    channelsFoundShort = false;
    juce::Logger::writeToLog ("[AUDIO] The device '" + device.getName() + "' passes fewer channels than asked ("
                              + channelRequest.describeShortfall (device) + ") - its connections ran late; opening it "
                              + "again with them (" + juce::String (channelReopens) + " of "
                              + juce::String (maxChannelReopens) + ").");
    const auto error = openDeviceSetupItself (channelRequest.appliedTo (deviceManager.getAudioDeviceSetup()));
    if (error.isNotEmpty())
        juce::Logger::writeToLog ("[AUDIO] Reopening the device with the channels asked failed: " + error);
    updateDeviceChannelCounts();
}

void AudioEngine::resetChannelReopens()
{
    everyChannelPassedSinceOpen = false;
    channelReopens = 0;
    channelsFoundShort = false;
    channelShortfallLogged = false;
}

//==============================================================================
// Device state.

std::unique_ptr<juce::XmlElement> AudioEngine::createDeviceStateXml() const
{
    return MidiDeviceChoices::withFakeChoices (deviceManager, channelRequest.writtenInto (deviceManager.createStateXml()));
}

void AudioEngine::saveDeviceState()
{
    auto* settings = userSettingsOf (properties);
    if (settings == nullptr)
        return;

    if (auto state = createDeviceStateXml())
    {
        settings->setValue (deviceStateKey, state.get());
        SettingsFileWriter::saveIfNeeded (*settings);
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
// A session's device set-up.

namespace
{
const juce::XmlElement* findDeviceSetup (const juce::XmlElement& element)
{
    if (isDeviceSetup (element))
        return &element;
    for (auto* child : element.getChildIterator())
        if (isDeviceSetup (*child))
            return child;
    return nullptr;
}

// "'name' @ rate Hz, size samples", as the device lines write a set-up; the
// screen says "samples" in its language.
juce::String describeSetup (const juce::String& name, double rate, int size, const juce::String& samples = "samples")
{
    return "'" + name + "' @ " + AudioEngine::formatSampleRate (rate) + " Hz, " + juce::String (size) + " " + samples;
}

bool typeListsDevice (juce::AudioIODeviceType& type, const juce::String& name)
{
    type.scanForDevices();
    return type.getDeviceNames (false).contains (name) || type.getDeviceNames (true).contains (name);
}

// Only the channels a device has count.
juce::BigInteger channelsOf (juce::BigInteger ticked, int deviceChannels)
{
    const int beyond = ticked.getHighestBit() + 1 - deviceChannels;
    if (beyond > 0)
        ticked.setRange (deviceChannels, beyond, false);
    return ticked;
}

// The channels a session ticks differently from the running set-up, on the
// same device: named by direction, number and the device's own name.
struct ChannelTickDifference
{
    struct Channel
    {
        bool input;
        int index;
        juce::String name;
    };
    std::vector<Channel> onInSession, offInSession;

    bool isEmpty() const noexcept { return onInSession.empty() && offInSession.empty(); }

    void addSide (bool input, const juce::BigInteger& session, const juce::BigInteger& running,
                  const juce::StringArray& names)
    {
        const int highest = juce::jmax (session.getHighestBit(), running.getHighestBit());
        for (int i = 0; i <= highest; ++i)
            if (session[i] != running[i])
                (session[i] ? onInSession : offInSession).push_back ({ input, i, names[i] });
    }

    static juce::String list (const std::vector<Channel>& channels, const juce::String& inputWord,
                              const juce::String& outputWord)
    {
        juce::StringArray items;
        for (const auto& c : channels)
            items.add ((c.input ? inputWord : outputWord) + " " + juce::String (c.index + 1)
                       + (c.name.isNotEmpty() ? " (" + c.name + ")" : juce::String()));
        return items.joinIntoString (", ");
    }

    juce::String describeForLog() const
    {
        juce::StringArray parts;
        if (! onInSession.empty())
            parts.add ("on in the session, off now: " + list (onInSession, "input", "output"));
        if (! offInSession.empty())
            parts.add ("off in the session, on now: " + list (offInSession, "input", "output"));
        return parts.joinIntoString ("; ");
    }

    juce::String describeForUser() const
    {
        const auto inputWord = TRANS ("Input"), outputWord = TRANS ("Output");
        auto text = TRANS ("The session ticks other channels of this device:");
        if (! onInSession.empty())
            text << "\n" << TRANS ("On in the session, off now:") << " " << list (onInSession, inputWord, outputWord);
        if (! offInSession.empty())
            text << "\n" << TRANS ("Off in the session, on now:") << " " << list (offInSession, inputWord, outputWord);
        return text;
    }
};

// A side the session left to the default opens what the manager's rule
// gives; the running side is what was asked of the device.
ChannelTickDifference channelTicksDiffering (const juce::XmlElement& sessionSetup, const DeviceChannelRequest& request,
                                             const juce::AudioDeviceManager::AudioDeviceSetup& running,
                                             juce::AudioIODevice& device)
{
    const auto sessionSide = [&] (const char* attribute, bool input) {
        if (! sessionSetup.hasAttribute (attribute))
            return request.defaultChannels (input);
        juce::BigInteger ticked;
        ticked.parseString (sessionSetup.getStringAttribute (attribute), 2);
        return ticked;
    };
    const auto inputNames = device.getInputChannelNames();
    const auto outputNames = device.getOutputChannelNames();

    ChannelTickDifference difference;
    difference.addSide (true, channelsOf (sessionSide ("audioDeviceInChans", true), inputNames.size()),
                        channelsOf (running.inputChannels, inputNames.size()), inputNames);
    difference.addSide (false, channelsOf (sessionSide ("audioDeviceOutChans", false), outputNames.size()),
                        channelsOf (running.outputChannels, outputNames.size()), outputNames);
    return difference;
}

struct RateAndSize
{
    double rate;
    int size;
};

// The rate and block size a session's set-up asks for, read alike when it
// is applied and when Live Mode holds it: a rate that is no plain number,
// or either that is not above zero, asks for none, and the running one is
// kept.
RateAndSize askedBySession (const juce::XmlElement& setupXml, double runningRate, int runningSize)
{
    const auto savedRate = StoredNumber::read (setupXml.getStringAttribute (sampleRateAttribute));
    const int savedSize = setupXml.getIntAttribute ("audioDeviceBufferSize");
    return { savedRate.has_value() && *savedRate > 0.0 ? *savedRate : runningRate,
             savedSize > 0 ? juce::jlimit (AudioEngine::minBufferSize, AudioEngine::maxBufferSize, savedSize) : runningSize };
}
} // namespace

juce::String AudioEngine::formatSampleRate (double rate)
{
    std::ostringstream text;
    text << rate;
    return text.str();
}

juce::String AudioEngine::applySessionDeviceSetup (const juce::XmlElement& deviceSetup)
{
    const auto* setupXml = findDeviceSetup (deviceSetup);
    if (setupXml == nullptr)
        return TRANS ("The session's audio-device information is malformed.");

    const auto deviceName = getDeviceNameFromXml (*setupXml);
    if (deviceName.isEmpty())
        return TRANS ("The session has no saved audio device.");

    selectProAudioType();
    auto* type = deviceManager.getCurrentDeviceTypeObject();
    if (type == nullptr)
        return TRANS ("No audio driver type is available.");

    if (! typeListsDevice (*type, deviceName))
        return TRANS ("Device not available") + ": " + deviceName;

    auto setup = deviceManager.getAudioDeviceSetup();
    setup.outputDeviceName = deviceName;
    setup.inputDeviceName = deviceName;

    const auto asked = askedBySession (*setupXml, setup.sampleRate, setup.bufferSize);
    setup.sampleRate = asked.rate;
    setup.bufferSize = asked.size;

    // The channel ticks as the session stored them; all of them when it
    // stored none.
    const auto storedChannels = [setupXml] (const char* attribute, bool& useDefault, juce::BigInteger& channels)
    {
        useDefault = ! setupXml->hasAttribute (attribute);
        if (! useDefault)
            channels.parseString (setupXml->getStringAttribute (attribute), 2);
    };
    storedChannels ("audioDeviceInChans", setup.useDefaultInputChannels, setup.inputChannels);
    storedChannels ("audioDeviceOutChans", setup.useDefaultOutputChannels, setup.outputChannels);

    const auto error = applyDeviceSetupItself (setup);
    if (error.isNotEmpty())
        return error;

    enforceBufferSizeLimits();
    updateDeviceChannelCounts();
    saveDeviceState();
    juce::Logger::writeToLog ("AudioEngine: applied session device "
                              + describeSetup (deviceName, setup.sampleRate, setup.bufferSize));
    logRateOrSizeKeptByDriver (setup.sampleRate, setup.bufferSize);
    return {};
}

void AudioEngine::holdSessionDeviceSetupUntilConfigMode (const juce::XmlElement& deviceSetup)
{
    // A set-up held for a session opened before is that session's.
    heldSessionDeviceSetup.reset();
    const auto* setupXml = findDeviceSetup (deviceSetup);
    if (setupXml == nullptr)
        return;

    // What the session would ask for, as applySessionDeviceSetup asks it:
    // a rate or size it does not name keeps the running one.
    auto* device = deviceManager.getCurrentAudioDevice();
    const auto runningName = device != nullptr ? device->getName() : juce::String();
    const double runningRate = device != nullptr ? device->getCurrentSampleRate() : 0.0;
    const int runningSize = device != nullptr ? device->getCurrentBufferSizeSamples() : 0;
    const auto name = getDeviceNameFromXml (*setupXml);
    const auto [rate, size] = askedBySession (*setupXml, runningRate, runningSize);

    // On the same device the channel ticks count too: a session that ticks
    // others is no more the running set-up than one at another rate.
    ChannelTickDifference channels;
    if (device != nullptr && name == runningName)
    {
        channelRequest.followManager (deviceManager);
        channels = channelTicksDiffering (*setupXml, channelRequest,
                                          channelRequest.appliedTo (deviceManager.getAudioDeviceSetup()), *device);
    }

    if (device != nullptr && name == runningName && rate == runningRate && size == runningSize && channels.isEmpty())
    {
        juce::Logger::writeToLog ("AudioEngine: Live Mode - the session's audio set-up "
                                  + describeSetup (name, rate, size)
                                  + " is the running one; the device is left as it is.");
        return;
    }

    heldSessionDeviceSetup = std::make_unique<juce::XmlElement> (*setupXml);
    heldSessionFile = sessionManager.getCurrentFile();
    juce::Logger::writeToLog ("AudioEngine: Live Mode keeps the running audio device "
                              + (device != nullptr ? describeSetup (runningName, runningRate, runningSize)
                                                   : juce::String ("(none)"))
                              + "; the session's set-up " + describeSetup (name, rate, size)
                              + (channels.isEmpty() ? juce::String() : " (" + channels.describeForLog() + ")")
                              + " is applied when Config Mode returns.");
    const auto samples = TRANS ("samples");
    Alerts::showNotice (juce::MessageBoxIconType::InfoIcon, TRANS ("Session audio set-up waits for Config Mode"),
                        TRANS ("Live Mode keeps the running audio device: the rack goes on with %running%. The "
                               "session was saved with %session%; its set-up is applied when you switch back to "
                               "Config Mode.")
                            .replace ("%running%", device != nullptr
                                                       ? describeSetup (runningName, runningRate, runningSize, samples)
                                                       : TRANS ("(no device)"))
                            .replace ("%session%", describeSetup (name, rate, size, samples))
                            + (channels.isEmpty() ? juce::String() : "\n\n" + channels.describeForUser()));
}

void AudioEngine::applyHeldSessionDeviceSetup()
{
    if (heldSessionDeviceSetup == nullptr)
        return;
    const auto setup = std::move (heldSessionDeviceSetup);
    const auto file = std::exchange (heldSessionFile, juce::File());

    // Only for the session it came with: one closed or replaced meanwhile
    // brought its own set-up, or none.
    if (sessionManager.getCurrentFile() != file || ! sessionManager.hasSessionFile())
    {
        juce::Logger::writeToLog ("AudioEngine: the audio set-up held in Live Mode belonged to a session that is no "
                                  "longer open - not applied.");
        return;
    }
    juce::Logger::writeToLog ("AudioEngine: Config Mode - applying the session's audio set-up held in Live Mode.");
    if (sessionManager.onDeviceSetupLoaded)
        sessionManager.onDeviceSetupLoaded (*setup);
}

// The first available type that is the pro-audio one becomes current; the
// current type stays when there is none.
void AudioEngine::selectProAudioType()
{
    const auto wanted = platform::AudioDeviceTypes::get().proAudioTypeName();
    if (wanted.isEmpty())
        return;
    for (auto* type : deviceManager.getAvailableDeviceTypes())
    {
        if (type->getTypeName().contains (wanted))
        {
            if (deviceManager.getCurrentAudioDeviceType() != type->getTypeName())
                deviceManager.setCurrentAudioDeviceType (type->getTypeName(), true);
            return;
        }
    }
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
    if (size != requestedSize && sizeInRange)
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
        handleDeviceChange();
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

bool AudioEngine::isAudioDown() const
{
    return recovering || (graceOver && ! isDeviceRunning());
}

bool AudioEngine::hasDeviceSettled()
{
    // Every start counts, not only the first one and a recovery's: a
    // session's set-up applied, a block size asked of the server or changed
    // by it, and a channel toggled on the Audio page all stop and start the
    // device again.
    if (const auto starts = deviceStarts.load(); starts != deviceStartsSeen)
    {
        deviceStartsSeen = starts;
        beginSettling();
    }
    if (! graceOver || recovering || ! isDeviceRunning())
        return false;
    // Cleared once seen over: the millisecond counter wraps.
    if (settling && platform::MillisecondClock::isBefore (nowMs(), settledFromMs))
        return false;
    settling = false;
    return true;
}

void AudioEngine::beginSettling()
{
    settling = true;
    settledFromMs = nowMs() + (juce::uint32) graceMs;
}

bool AudioEngine::isInGracePeriod (juce::uint32 now)
{
    if (graceOver)
        return false;
    if (platform::MillisecondClock::isBefore (now, graceEndMs))
        return true;
    graceOver = true;
    return false;
}

void AudioEngine::handleDeviceChange()
{
    const bool present = deviceManager.getCurrentAudioDevice() != nullptr;
    const bool running = present && isDeviceRunning();
    const auto now = nowMs();

    if (isInGracePeriod (now) || (! deviceAlive && ! present))
    {
        deviceAlive = present;
        if (running && ! recovering)
        {
            enforceBufferSizeLimits();
            updateDeviceChannelCounts();
        }
        return;
    }

    // The device went away (unplugged): no need to wait for the heartbeat.
    if (! present)
    {
        enterDeviceRecovery();
        deviceAlive = false;
        return;
    }

    // A device that stopped by itself and stays current (a JACK server that
    // died) is left to the heartbeat, which finds its callbacks gone within
    // two ticks. The thread that stopped it may still be inside its close
    // when this message arrives, so the device is not deleted here; and a
    // dead device reports a block size of 0, which is no size to clamp.
    if (! running)
        return;

    if (recovering)
        onDeviceRecovered();
    deviceAlive = true;

    if (! recovering)
    {
        enforceBufferSizeLimits();
        updateDeviceChannelCounts();
    }
}

void AudioEngine::timerCallback()
{
    // The handler that dropped a real-time thread that ran too long may not
    // write; its record is told here.
    const auto runLimit = platform::RealtimeRunLimit::takeReport();
    for (const auto& line : runLimit.lines)
        juce::Logger::writeToLog (juce::String::fromUTF8 (line.data(), (int) line.size()));
    priorityWatch.tick (runLimit.droppedThreadIds, affinitySetter.getCallbackThreadId(), callbackCount.load());
    checkDeviceChannels();
    watchDummyBlock();

    if (isInGracePeriod (nowMs()))
        return;

    if (recovering)
        pollForDevice();
    else
        checkHeartbeat();
}

// A device that stays open but whose block count stands still for two
// ticks has stopped calling back; no device at all after the grace period
// is a loss too (a start without an interface).
void AudioEngine::checkHeartbeat()
{
    if (auto* device = deviceManager.getCurrentAudioDevice())
    {
        const auto count = callbackCount.load();
        if (count != lastCallbackCount)
        {
            lastCallbackCount = count;
            stalledTicks = 0;
            return;
        }

        if (++stalledTicks < stalledTicksForLoss)
            return;

        juce::Logger::writeToLog ("[AUDIO] Heartbeat: no audio callbacks in " + juce::String (stalledTicks)
                                  + " s while JUCE reports device '" + device->getName()
                                  + "' as alive. Treating as silent stall and forcing recovery.");
    }
    else
    {
        juce::Logger::writeToLog ("[AUDIO] Heartbeat: getCurrentAudioDevice() returned null but deviceLost was "
                                  "false - forcing recovery.");
    }

    deviceAlive = false;
    enterDeviceRecovery();
}

juce::String AudioEngine::savedDeviceName() const
{
    return savedSetup.outputDeviceName.isNotEmpty() ? savedSetup.outputDeviceName : savedSetup.inputDeviceName;
}

// The type the rack's device belongs to: the device manager's current type,
// as long as it is the pro-audio one. A recovery never opens a device of
// another kind.
juce::AudioIODeviceType* AudioEngine::findRecoveryDeviceType()
{
    const auto current = deviceManager.getCurrentAudioDeviceType();
    const auto wanted = platform::AudioDeviceTypes::get().proAudioTypeName();
    if (current.isEmpty() || wanted.isEmpty() || ! current.contains (wanted))
        return nullptr;

    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (type->getTypeName() == current)
            return type;
    return nullptr;
}

// One timer tick of a recovery: every 3 s (every 10 s once it has lasted a
// minute) rescan the type and reopen the saved set-up when its devices are
// listed; from the fourth attempt on, fall back to the type's first device.
// Every attempt leaves a line in the log, so the engineer reading it after a
// show sees the whole outage and not only its start.
void AudioEngine::pollForDevice()
{
    ++recoverySeconds;
    if (recoverySeconds > backOffAfterSec && pollIntervalSec < backOffPollIntervalSec)
    {
        pollIntervalSec = backOffPollIntervalSec;
        juce::Logger::writeToLog ("[AUDIO] Recovery: 60 s without success - backing off to one poll every 10 s.");
    }

    if (recoverySeconds % pollIntervalSec != 0)
        return;

    const int attempt = ++recoveryAttempts;

    auto* type = findRecoveryDeviceType();
    if (type == nullptr)
    {
        juce::Logger::writeToLog ("[AUDIO] Recovery: no device type available, still polling after "
                                  + juce::String (recoverySeconds) + " s.");
        return;
    }

    // While a call to the server has not returned (the lost device's close,
    // say) nothing counts as listed: an attempt now would queue behind that
    // call and wait for it, and the server may never answer it.
    const bool serverBusy = platform::JackDeviceType::isWaitingOnTheServer (type);
    if (! serverBusy)
        type->scanForDevices();
    const auto outputs = serverBusy ? juce::StringArray() : type->getDeviceNames (false);
    const auto inputs = serverBusy ? juce::StringArray() : type->getDeviceNames (true);

    if (isListed (savedSetup, outputs, inputs))
    {
        juce::String error;
        if (reopenWith (savedSetup, error))
        {
            deviceAlive = true;
            onDeviceRecovered();
            return;
        }

        juce::Logger::writeToLog ("[AUDIO] Recovery attempt " + juce::String (attempt) + " failed: "
                                  + (error.isNotEmpty() ? error : juce::String ("setAudioDeviceSetup ok but device still null"))
                                  + ". Retrying in " + juce::String (pollIntervalSec) + " s.");
        MemoryLocking::releaseForAudioDevice();
        return;
    }

    if (attempt >= fallbackFromAttempt && (! outputs.isEmpty() || ! inputs.isEmpty()))
    {
        auto fallback = savedSetup;
        if (! outputs.isEmpty())
            fallback.outputDeviceName = outputs[0];
        if (! inputs.isEmpty())
            fallback.inputDeviceName = inputs[0];

        juce::Logger::writeToLog ("[AUDIO] Recovery: original device '" + savedDeviceName() + "' still missing after "
                                  + juce::String (recoverySeconds) + " s - falling back to '"
                                  + fallback.outputDeviceName + "' / '" + fallback.inputDeviceName + "'.");

        juce::String error;
        if (reopenWith (fallback, error))
        {
            savedSetup = fallback;
            deviceAlive = true;
            onDeviceRecovered();
            return;
        }
    }

    juce::Logger::writeToLog ("[AUDIO] Recovery: device '" + savedDeviceName() + "' not yet visible after "
                              + juce::String (recoverySeconds) + " s - still polling.");
    // Not listed can also mean that JACK's library could not lock what it
    // needs to connect: the next poll has the whole lock limit.
    MemoryLocking::releaseForAudioDevice();
}

// Opening a device makes the player prepare the rack engine, which must not
// happen while the dummy driver is inside a block: the dummy pauses for the
// attempt and goes on when the attempt fails.
bool AudioEngine::reopenWith (const juce::AudioDeviceManager::AudioDeviceSetup& setup, juce::String& error)
{
    // A block stuck inside a plug-in holds the rack, which the opening
    // prepares: the dummy ends once the block returns, and a later poll opens.
    if (! pauseDummyDriver())
    {
        error = "a block has been inside the dummy driver for over " + juce::String (dummyStopTimeoutMs)
                + " ms (a plug-in that does not return from its process call?) - the device opens once it returns";
        return false;
    }
    error = applyDeviceSetupItself (setup);
    const bool reopened = error.isEmpty() && deviceManager.getCurrentAudioDevice() != nullptr;
    if (! reopened)
        resumeDummyDriver();
    return reopened;
}

juce::String AudioEngine::applyDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const auto error = openDeviceSetupItself (setup);
    resetChannelReopens();
    return error;
}

juce::String AudioEngine::openDeviceSetupItself (const juce::AudioDeviceManager::AudioDeviceSetup& setup)
{
    const StoredDeviceSetup::ScopedProgramChange programChange (storedDeviceSetup);
    const auto error = deviceManager.setAudioDeviceSetup (setup, true);
    channelRequest.takeAsked (setup, deviceManager);
    return error;
}

void AudioEngine::enterDeviceRecovery()
{
    if (recovering)
        return;

    recovering = true;
    recoveryAttempts = 0;
    pollIntervalSec = firstPollIntervalSec;
    recoverySeconds = 0;

    channelRequest.followManager (deviceManager);
    savedSetup = channelRequest.appliedTo (deviceManager.getAudioDeviceSetup());
    const auto typeName = deviceManager.getCurrentAudioDeviceType();
    if (typeName.isNotEmpty())
        savedDeviceTypeName = typeName;

    juce::Logger::writeToLog ("[AUDIO] Device lost - entering silent recovery. Saved setup: device='"
                              + savedSetup.outputDeviceName + "' sr=" + juce::String (savedSetup.sampleRate)
                              + " buf=" + juce::String (savedSetup.bufferSize) + " type='" + savedDeviceTypeName
                              + "'. Polling every 3 s with full reset (close + scan + reopen).");

    rackEngine.deviceLost = true;
    deviceManager.closeAudioDevice();

    if (dummyDriver == nullptr)
        startDummyDriver();

    lastCallbackCount = callbackCount.load();
    stalledTicks = 0;
}

void AudioEngine::onDeviceRecovered()
{
    recovering = false;
    recoveryAttempts = 0;
    pollIntervalSec = firstPollIntervalSec;
    recoverySeconds = 0;
    lastCallbackCount = callbackCount.load();
    stalledTicks = 0;

    stopDummyDriver();

    if (auto* device = deviceManager.getCurrentAudioDevice())
        juce::Logger::writeToLog ("[AUDIO] Device recovered: '" + device->getName() + "' @ "
                                  + juce::String (device->getCurrentSampleRate()) + " Hz, "
                                  + juce::String (device->getCurrentBufferSizeSamples()) + " samples");
    else
        juce::Logger::writeToLog ("[AUDIO] Device recovered - audio resumed.");
    MemoryLocking::lockAgainAfterAudioDevice();

    enforceBufferSizeLimits();
    updateDeviceChannelCounts();

    rackEngine.deviceLost = false;
    beginSettling();
}

//==============================================================================
// The dummy driver.

// Closing the device made the player release the rack engine: it is
// prepared again for the dummy's rate and block size, under the engine lock
// (prepareToPlay takes it), before the dummy's first block.
//
// A block still inside the player after the device has been silent for
// seconds is held by a plug-in that does not return, and holds the engine
// lock: the rack stays as the device left it (prepared for the same rate and
// block size) and the dummy, which only tries the lock, gives silence for as
// long as that lasts. Waiting for the lock would stop the message thread.
void AudioEngine::prepareRackForDummyDriver (double sampleRate, int blockSize)
{
    if (player.isInsideBlock())
    {
        juce::Logger::writeToLog ("[AUDIO] A block has not left the rack for seconds (a plug-in that does not return "
                                  "from its process call?) - the rack stays silent until it does.");
        return;
    }
    rackEngine.prepareToPlay (sampleRate, blockSize);
}

void AudioEngine::startDummyDriver()
{
    const double rate = savedSetup.sampleRate > 0.0 ? savedSetup.sampleRate : dummyDefaultRate;
    const int blockSize = savedSetup.bufferSize > 0 ? savedSetup.bufferSize : dummyDefaultBlockSize;

    prepareRackForDummyDriver (rate, blockSize);
    const int channels = juce::jmax (2, rackEngine.getTotalNumInputChannels(), rackEngine.getTotalNumOutputChannels());

    dummyDriver = std::make_unique<DummyAudioDriver> (rackEngine, affinitySetter.getAudioCore(), rate, blockSize,
                                                      channels, stuckBlockCount());
    dummyDriver->startThread (juce::Thread::Priority::highest);

    juce::Logger::writeToLog ("[AUDIO] Dummy driver started (" + juce::String (rate) + " Hz / "
                              + juce::String (blockSize) + " samples / " + juce::String (channels)
                              + " channels) - keeping plugins warm during device transition.");
}

std::shared_ptr<platform::StuckBlockCount> AudioEngine::stuckBlockCount()
{
    for (auto* type : deviceManager.getAvailableDeviceTypes())
        if (auto count = platform::JackDeviceType::stuckBlocksOf (type))
            return count;
    return nullptr;
}

// A block stuck on the dummy holds the rack, which a device that started
// (picked in the settings, say) would prepare: no device starts meanwhile.
void AudioEngine::watchDummyBlock()
{
    if (dummyDriver != nullptr && dummyDriver->markIfStuck (StuckAudio::patienceMs))
        juce::Logger::writeToLog ("[AUDIO] A block has been inside the dummy driver for over "
                                  + juce::String (StuckAudio::patienceMs) + " ms (a plug-in that does not "
                                  "return from its process call?) - no audio device starts until it returns.");
}

bool AudioEngine::pauseDummyDriver()
{
    if (dummyDriver == nullptr)
        return true;
    dummyDriver->signalThreadShouldExit();
    dummyDriver->notify();
    return dummyDriver->waitForThreadToExit (dummyStopTimeoutMs);
}

void AudioEngine::resumeDummyDriver()
{
    if (dummyDriver == nullptr || dummyDriver->isThreadRunning())
        return;

    // The failed attempt may have prepared and released the rack.
    prepareRackForDummyDriver (dummyDriver->sampleRate, dummyDriver->blockSize);
    dummyDriver->startThread (juce::Thread::Priority::highest);
}

void AudioEngine::stopDummyDriver()
{
    if (dummyDriver == nullptr)
        return;

    juce::Logger::writeToLog ("[AUDIO] Stopping dummy driver - real device taking over.");
    stopPatiently (*dummyDriver, dummyStopTimeoutMs);
    dummyDriver.reset();
}

AudioEngine::DummyAudioDriver::DummyAudioDriver (RackEngine& rack, int coreToUse, double rate, int samplesPerBlock,
                                                 int channels, std::shared_ptr<platform::StuckBlockCount> stuckBlocks)
    : juce::Thread (threadName),
      processor (&rack),
      core (coreToUse),
      sampleRate (rate),
      blockSize (samplesPerBlock),
      numChannels (channels),
      stuckMark (stuckBlocks != nullptr ? std::move (stuckBlocks) : std::make_shared<platform::StuckBlockCount>())
{
}

bool AudioEngine::DummyAudioDriver::markIfStuck (juce::uint32 patienceMs)
{
    const auto began = stuckMark.blockBeganAt();
    if (began == 0 || juce::Time::getMillisecondCounter() - began < patienceMs)
        return false;
    return stuckMark.set ([this, began] { return stuckMark.blockBeganAt() == began; });
}

AudioEngine::DummyAudioDriver::~DummyAudioDriver()
{
    stopPatiently (*this, dummyStopTimeoutMs);
}

// Before the first block, so the bus round trip delays nothing that plays.
void AudioEngine::DummyAudioDriver::askRealtimeService()
{
    const auto threadId = platform::ThreadControl::currentThreadId();
    const auto grant = platform::ThreadControl::get().requestTimeCriticalFromService (threadId);
    juce::MessageManager::callAsync ([line = platform::RealtimeKit::describe (threadId, grant)] {
        juce::Logger::writeToLog (juce::String::fromUTF8 (line.data(), (int) line.size()));
    });
}

void AudioEngine::DummyAudioDriver::run()
{
    // The system refuses a thread name longer than 15 characters as a
    // whole; the shortened name still shows in the thread lists.
    juce::Thread::setCurrentThreadName (juce::String (threadName).substring (0, 15));

    // Failures leave the thread unpinned or at its priority; it runs anyway.
    auto& threads = platform::ThreadControl::get();
    threads.pinCurrentThreadToCore (core);
    if (! threads.setCurrentThreadTimeCritical().ok)
        askRealtimeService();

    juce::AudioBuffer<float> buffer (numChannels, blockSize);
    buffer.clear();
    juce::MidiBuffer midi;

    // Absolute deadlines keep the block rate steady; a schedule more than
    // five blocks behind starts again from now rather than racing to catch
    // up. At least 1 ms of sleep per block, so it can never spin.
    const auto ticksPerSecond = juce::Time::getHighResolutionTicksPerSecond();
    const auto ticksPerBlock = juce::jmax ((juce::int64) 1,
                                           (juce::int64) ((double) ticksPerSecond * blockSize / sampleRate));
    auto deadline = juce::Time::getHighResolutionTicks() + ticksPerBlock;

    while (! threadShouldExit())
    {
        if (! buffer.hasBeenCleared())
            buffer.clear();
        midi.clear();

        stuckMark.blockBegins();
        processor->processBlock (buffer, midi);
        stuckMark.blockEnds();

        const auto now = juce::Time::getHighResolutionTicks();
        deadline = (now > deadline + 5 * ticksPerBlock ? now : deadline) + ticksPerBlock;
        const auto waitMs = deadline > now ? (int) ((deadline - now) * 1000 / ticksPerSecond) : 1;
        wait (juce::jmax (1, waitMs));
    }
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
    priorityWatch->regainIfAsked();
}

void AudioEngine::HeartbeatCallback::audioDeviceAboutToStart (juce::AudioIODevice*)
{
    starts->fetch_add (1, std::memory_order_relaxed);
}
} // namespace zq
