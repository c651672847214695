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
#include "platform/ServerBlockSize.h"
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

// How often a device that passes fewer channels than asked is opened again.
constexpr int maxChannelReopens = 5;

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

// The sizes the JACK device offers to ask for are the rack's limits.
static_assert (platform::JackDevice::smallestOfferedBlockSize == AudioEngine::minBufferSize
               && platform::JackDevice::largestOfferedBlockSize == AudioEngine::maxBufferSize);

void AudioEngine::enforceBufferSizeLimits()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    if (device == nullptr)
        return;

    const int current = device->getCurrentBufferSizeSamples();
    if (current >= minBufferSize && current <= maxBufferSize)
    {
        if (const int from = std::exchange (bufferLimitAskedFrom, 0); std::exchange (bufferLimitAsked, 0) != 0)
            juce::Logger::writeToLog ("AudioEngine: clamped buffer " + juce::String (from) + " -> " + juce::String (current));
        lastBufferSize = current;
        bufferRequestWaitsForConfig = false;
        withdrawBufferNotice();
        return;
    }

    // Each out-of-range value is treated once, however often it is reported.
    if (current == lastBufferSize)
        return;
    lastBufferSize = current;

    const int requested = current < minBufferSize ? minBufferSize : maxBufferSize;
    // The device manager asks a device only for a size it offers, and opens
    // it at its own size otherwise: such a reopen would prepare the rack a
    // second time for the size it already runs (every plug-in reset anew),
    // and ask nothing.
    if (! device->getAvailableBufferSizes().contains (requested))
    {
        warnBufferNotOffered (current);
        return;
    }
    if (performanceMode.isLive())
    {
        holdBufferRequestUntilConfigMode (current, requested);
        return;
    }

    // A server that answers later is asked while the device runs on: the
    // size it takes comes as a new start of the device (the rack prepared
    // once, for that size), one it does not take on the timer.
    if (auto* server = platform::ServerBlockSize::of (device); server != nullptr && server->askForBlockSize (requested))
    {
        bufferLimitAsked = requested;
        bufferLimitAskedFrom = current;
        juce::Logger::writeToLog ("AudioEngine: asked the server for " + juce::String (requested) + " samples (it runs at "
                                  + juce::String (current) + ")");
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
        withdrawBufferNotice();
        return;
    }

    warnBufferKept (requested, kept);
}

// The change is a gap in the sound: on stage the device runs on as it is
// and the request waits for Config Mode.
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

juce::String AudioEngine::serverBlockSizeAdvice (platform::JackServerKind::Kind kind)
{
    const auto followed = TRANS ("The rack follows the server's block size by itself: Zantoq Engineer Corvane needs no "
                                 "restart.");
    if (kind == platform::JackServerKind::Kind::pipeWire)
        return TRANS ("Your JACK server is PipeWire: set its block size (quantum) to 32 to 256 samples in a terminal "
                      "with 'pw-metadata -n settings 0 clock.force-quantum 128', or start Zantoq Engineer Corvane "
                      "with 'pw-jack -p 128 ./scripts/run.sh'.")
               + " " + followed;
    return TRANS ("Pick a block size (frames per period) between 32 and 256 in the settings of your JACK server, or "
                  "set it in a terminal with 'jack_bufsize 128'.")
           + " " + followed;
}

void AudioEngine::warnBufferNotOffered (int current)
{
    const bool tooLarge = current > maxBufferSize;
    juce::Logger::writeToLog ("[WARN] The device runs at " + juce::String (current) + " samples"
                              + (tooLarge ? ", above the 256 ceiling" : ", below the 32-sample floor")
                              + ", and offers no other block size: nothing was asked of it. Open the JACK server's "
                                "settings and pick a block size between 32 and 256.");

    // One notice while the size stays out of the limits, as for a size the
    // driver kept.
    if (bufferAlertShown.exchange (true))
        return;
    showBufferNotice (current, TRANS ("The device offers no other block size: Zantoq Engineer Corvane asked it for "
                                      "none."));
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
                      : TRANS ("samples, which is below the minimum supported size for live use (32).")) + "\n\n"
          + whatTheProgramDid + "\n\n" + serverBlockSizeAdvice (platform::JackServerKind::ofLoadedLibrary());
    bufferNoticeUp = true;
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, title, message);
}

// Its cause has gone: the size is back within the limits. Should it leave
// them again and stay out, the notice comes again.
void AudioEngine::withdrawBufferNotice()
{
    if (! std::exchange (bufferNoticeUp, false))
        return;
    Alerts::withdrawNotice (TRANS ("Zantoq Engineer Corvane - audio buffer too large"));
    Alerts::withdrawNotice (TRANS ("Zantoq Engineer Corvane - audio buffer too small"));
    bufferAlertShown = false;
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

    // One notice while the size stays out of the limits; later values only
    // reach the log.
    if (bufferAlertShown.exchange (true))
        return;

    showBufferNotice (kept, TRANS ("Zantoq Engineer Corvane requested") + " " + juce::String (requested) + " "
                                + TRANS ("samples but the driver kept its own value."));
}

void AudioEngine::tellBlockSizeRefused()
{
    auto* device = deviceManager.getCurrentAudioDevice();
    auto* server = platform::ServerBlockSize::of (device);
    if (server == nullptr)
        return;
    const int refused = server->takeBlockSizeRefused();
    if (refused == 0)
        return;

    const int running = device->getCurrentBufferSizeSamples();
    if (refused == bufferLimitAsked)
    {
        bufferLimitAsked = bufferLimitAskedFrom = 0;
        warnBufferKept (refused, running);
        return;
    }

    juce::Logger::writeToLog ("[AUDIO] The JACK server did not take a block size of " + juce::String (refused)
                              + " samples: it runs on at " + juce::String (running) + " samples.");
    Alerts::showNotice (juce::MessageBoxIconType::WarningIcon, TRANS ("Block size not changed"),
                        TRANS ("The JACK server did not take a block size of %asked% samples: it runs on at %size% "
                               "samples.")
                                .replace ("%asked%", juce::String (refused))
                                .replace ("%size%", juce::String (running))
                            + "\n\n" + serverBlockSizeAdvice (platform::JackServerKind::ofLoadedLibrary()));
    // The Audio page shows the size the server runs, not the one picked.
    deviceManager.sendChangeMessage();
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
    if (recovery.isRecovering() || device == nullptr || ! isDeviceRunning() || device->getTypeName() != "JACK")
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
    recovery.restartStallWatch();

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

} // namespace zq
