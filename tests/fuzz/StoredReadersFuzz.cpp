// libFuzzer target for the readers of stored files and of what helper
// processes send. One reader per run, named by ZQ_FUZZ_READER
// (scripts/fuzz.sh runs each in turn); each takes the input the way the
// program meets it and goes on as far as the program would:
//   xml            any stored XML text: the pre-scan and the parser
//   settingscheck  the settings file's check itself, with the input placed
//                  across the end of the store's first look at the file;
//                  a file it passes is then opened by the store
//   settings       the settings file: vetted, then read and saved by the
//                  framework's store as the program does at start-up, the
//                  engine built on it reading its own values (device state,
//                  catalogue and records, MIDI mappings, pre-flight cache,
//                  session list, modes) and the language read
//   userdefault    a plug-in's user default file
//   midi           the MIDI mappings settings value
//   catalogue      the known plug-ins settings value (the catalogue)
//   records        the catalogue's records (latencies, time bypass,
//                  exclusions, user blacklist): the input is each of their
//                  settings values, read by the catalogue and saved again
//   preflightcache the pre-flight cache settings value
//   devicestate    the audio device state settings value, given to a device
//                  manager as at start-up
//   session        a session file, restored into a rack (no plug-in format
//                  is known, so every plug-in it names stays missing) and
//                  written back
//   snapshot       a session file restored as above, then each of its
//                  snapshots recalled in turn, and stepped through
//   sessiondevice  a session file opened by the engine's session manager,
//                  its device set-up applied in Config Mode, held when
//                  opened in Live Mode and applied when Config Mode returns
//   channelpreset  a channel preset file, read, checked and applied to a
//                  channel as the channel strip does
//   scannerreply   a scanner child's reply to a scan, as the scan records it
//                  in the catalogue
//   crashreport    "crash.log" at start-up
//   lastopen       "last-open-session.txt", asked for a recovery candidate
//   startmarker    "startup-marker.txt" at start-up: read, replaced, and
//                  weighed for how the previous run ended
//   deadman        the probe's dead-man file, read by the catalogue at start

#include "engine/AudioEngine.h"
#include "engine/MidiLearnManager.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "scanning/ParallelSubprocessScanPool.h"
#include "scanning/PluginScanManager.h"
#include "scanning/PluginScanReply.h"
#include "scanning/ScanResultRecorder.h"
#include "services/Alerts.h"
#include "services/AppLog.h"
#include "services/CrashReporter.h"
#include "services/EntryProblemLog.h"
#include "services/MidiDeviceChoices.h"
#include "services/SettingsFileGuard.h"
#include "services/StoredText.h"
#include "services/StoredXml.h"
#include "services/UiLanguage.h"
#include "platform/AudioDeviceTypes.h"
#include "ui/rack/ChannelPresetFile.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <utility>

namespace
{
class SilentLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

// A device type with one device that opens at any rate and size and never
// runs: what the device manager needs to apply a stored device state.
class FuzzDevice final : public juce::AudioIODevice
{
public:
    FuzzDevice() : juce::AudioIODevice ("Fuzz Device", "Fuzz") {}
    juce::StringArray getOutputChannelNames() override { return { "out 1", "out 2" }; }
    juce::StringArray getInputChannelNames() override { return { "in 1", "in 2" }; }
    juce::Array<double> getAvailableSampleRates() override { return { 44100.0, 48000.0 }; }
    juce::Array<int> getAvailableBufferSizes() override { return { 64, 128, 256 }; }
    int getDefaultBufferSize() override { return 128; }
    juce::String open (const juce::BigInteger& in, const juce::BigInteger& out, double rate, int size) override
    {
        inputs = in;
        outputs = out;
        sampleRate = rate > 0 ? rate : 48000.0;
        bufferSize = size > 0 ? size : 128;
        isOpenNow = true;
        return {};
    }
    void close() override { isOpenNow = false; }
    bool isOpen() override { return isOpenNow; }
    void start (juce::AudioIODeviceCallback*) override {}
    void stop() override {}
    bool isPlaying() override { return false; }
    juce::String getLastError() override { return {}; }
    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return sampleRate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return outputs; }
    juce::BigInteger getActiveInputChannels() const override { return inputs; }
    int getOutputLatencyInSamples() override { return 0; }
    int getInputLatencyInSamples() override { return 0; }

private:
    juce::BigInteger inputs, outputs;
    double sampleRate = 48000.0;
    int bufferSize = 128;
    bool isOpenNow = false;
};

class FuzzDeviceType final : public juce::AudioIODeviceType
{
public:
    FuzzDeviceType() : juce::AudioIODeviceType ("Fuzz") {}
    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool) const override { return { "Fuzz Device" }; }
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool) const override { return device != nullptr ? 0 : -1; }
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& output, const juce::String& input) override
    {
        if ((output.isEmpty() || output == "Fuzz Device") && (input.isEmpty() || input == "Fuzz Device"))
            return new FuzzDevice();
        return nullptr;
    }
};

// The engine's pro-audio device type is the one above.
class FuzzDeviceTypes final : public zq::platform::AudioDeviceTypes
{
public:
    juce::String proAudioTypeName() const override { return "Fuzz"; }
    void addDeviceTypes (juce::AudioDeviceManager& deviceManager) override
    {
        deviceManager.addAudioDeviceType (std::make_unique<FuzzDeviceType>());
    }
};

struct Context
{
    juce::String reader;
    juce::File folder;
    SilentLogger logger;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    // Notices (a settings file set aside, a device set-up held) are
    // recorded, never shown, and emptied after each input.
    zq::Alerts::Recorder alerts;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<zq::PluginUserDefaults> defaults;
    juce::PluginDescription plugin;
    juce::PropertiesFile::Options options;
    // One rack for the whole run, made on first use by the readers that
    // restore into one.
    std::unique_ptr<zq::RackEngine> rack;
    std::unique_ptr<zq::SnapshotManager> snapshots;
    // One catalogue for the scanner replies, emptied now and then.
    std::unique_ptr<zq::PluginScanManager> catalogue;
    int repliesRecorded = 0;
    FuzzDeviceTypes deviceTypes;
    std::unique_ptr<zq::platform::AudioDeviceTypes::ScopedReplacement> deviceTypesInUse;
    // One engine for the session device set-ups, on a settings store of its
    // own, made on first use.
    juce::ApplicationProperties engineSettings;
    std::unique_ptr<zq::AudioEngine> engine;
};

Context* context = nullptr;

juce::File inFolder (const juce::String& name)
{
    return context->folder.getChildFile (name);
}

// A settings store with no file of its own, holding one value.
std::unique_ptr<juce::PropertiesFile> storeWith (const char* key, const juce::String& value)
{
    auto store = std::make_unique<juce::PropertiesFile> (juce::File(), context->options);
    store->setValue (key, value);
    return store;
}

bool isText (const uint8_t* data, size_t size)
{
    return zq::StoredText::findProblem (data, size).isEmpty();
}

juce::String textOf (const uint8_t* data, size_t size)
{
    return juce::String::fromUTF8 ((const char*) data, (int) size);
}

// Failed loads report back through the message queue.
void runPostedMessages()
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}

zq::RackEngine& rack()
{
    if (context->rack == nullptr)
    {
        context->rack = std::make_unique<zq::RackEngine> (context->formats);
        context->snapshots = std::make_unique<zq::SnapshotManager> (*context->rack);
    }
    return *context->rack;
}

// The settings file as the program meets it at start-up: vetted, then read
// by the framework's store, which also parses every value again when it
// saves. With its values, the engine is built on it, as at start-up, and
// each part of it reads its own; it saves what it keeps as it ends.
void readSettingsFile (const juce::File& file, bool withValues)
{
    juce::ApplicationProperties store;
    auto options = context->options;
    options.folderName = file.getParentDirectory().getFullPathName();
    options.applicationName = file.getFileNameWithoutExtension();
    store.setStorageParameters (options);
    if (zq::SettingsFileGuard::vet (store) == zq::SettingsFileGuard::Outcome::sound)
    {
        if (withValues)
        {
            zq::getUiLanguage (store);
            const zq::AudioEngine engine (&store);
        }
        auto* settings = store.getUserSettings();
        settings->getAllProperties().size();
        settings->setValue ("fuzzed", 1);
        settings->saveIfNeeded();
    }
    store.closeFiles();
    runPostedMessages();
    context->alerts.clear();
    for (const auto& f : file.getParentDirectory().findChildFiles (juce::File::findFiles, false, "*"))
        f.deleteFile();
}

void readSettingsCheck (const uint8_t* data, size_t size)
{
    if (size == 0)
        return;
    // The first byte moves the input's start across the end of the store's
    // first look (8192 bytes), the rest follows blank lines the parser
    // passes over.
    const int lead = 7900 + (int) data[0] * 2;
    juce::MemoryOutputStream file;
    file << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
    while ((int) file.getDataSize() < lead)
        file.writeByte ('\n');
    file.write (data + 1, size - 1);
    const auto settingsFile = inFolder ("check/Fuzz.settings");
    settingsFile.getParentDirectory().createDirectory();
    settingsFile.replaceWithData (file.getData(), file.getDataSize());
    readSettingsFile (settingsFile, false);
}

// The session manager's own read runs inside the fault guard, which would
// turn a crash of the parser into a logged failure: here the same steps run
// unguarded, so that the fuzzer sees every crash.
bool restoreSession (const uint8_t* data, size_t size)
{
    auto& engine = rack();
    const auto file = inFolder ("Show/" + juce::String (zq::SessionManager::sessionFileName));
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);
    const zq::EntryProblemLog::Scope damagedEntries ("session");
    const auto document = zq::StoredXml::readFile (file, "session");
    if (document == nullptr)
        return false;

    const auto* rackXml = zq::RackStateXml::hasTag (*document, zq::SessionManager::sessionTag)
                              ? zq::RackStateXml::firstChild (*document, zq::RackStateXml::rackTag)
                              : document.get();
    if (rackXml == nullptr || ! engine.restoreFromXml (*rackXml))
        return false;
    if (const auto* stored = zq::RackStateXml::firstChild (*document, zq::SnapshotManager::snapshotsTag))
        context->snapshots->restoreFromXml (*stored);
    else
        context->snapshots->clearSnapshots();
    return true;
}

void readSession (const uint8_t* data, size_t size)
{
    if (! restoreSession (data, size))
        return;
    context->snapshots->createXml();
    rack().saveToXml();
    runPostedMessages();
}

// Each snapshot recalled as a click on the snapshot bar does (in place when
// the rack's layout matches, else in full, a removal of channels confirmed
// as the user may), then stepped through as MIDI and the keys do.
void readSnapshots (const uint8_t* data, size_t size)
{
    if (! restoreSession (data, size))
        return;
    auto& snapshots = *context->snapshots;
    auto& alerts = context->alerts;
    constexpr int maxRecalls = 16; // each full recall rebuilds the rack
    for (int i = 0; i < juce::jmin (snapshots.getNumSnapshots(), maxRecalls); ++i)
    {
        const int before = alerts.size();
        snapshots.recallSnapshot (i);
        if (alerts.size() > before && alerts.last().buttons.size() == 2)
            alerts.answerLast (0);
    }
    snapshots.recallNext();
    snapshots.recallPrevious();
    rack().saveToXml();
    runPostedMessages();
}

zq::AudioEngine& audioEngine()
{
    if (context->engine == nullptr)
    {
        auto options = context->options;
        options.applicationName = "Engine";
        context->engineSettings.setStorageParameters (options);
        context->engine = std::make_unique<zq::AudioEngine> (&context->engineSettings);
        auto& engine = *context->engine;
        // The made-up device never calls back: the heartbeat would take it
        // for lost, and a recovery would run beside the readings.
        engine.stopTimer();
        // As the main window hands a session's set-up on.
        engine.sessionManager.onDeviceSetupLoaded = [&engine] (const juce::XmlElement& setup)
        {
            if (engine.performanceMode.isLive())
                engine.holdSessionDeviceSetupUntilConfigMode (setup);
            else
                engine.applySessionDeviceSetup (setup);
        };
    }
    return *context->engine;
}

void switchMode (zq::AudioEngine& engine, zq::PerformanceMode::Mode mode)
{
    engine.performanceMode.setMode (mode);
    engine.performanceMode.dispatchPendingMessages();
}

// The session is opened twice: in Config Mode its set-up is applied; in
// Live Mode it is held, saved with the session, and applied when Config Mode
// returns.
void readSessionDevice (const uint8_t* data, size_t size)
{
    auto& engine = audioEngine();
    const auto file = inFolder ("Device Show/" + juce::String (zq::SessionManager::sessionFileName));
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);

    switchMode (engine, zq::PerformanceMode::Config);
    engine.sessionManager.openSession (file);
    switchMode (engine, zq::PerformanceMode::Live);
    if (engine.sessionManager.openSession (file))
        engine.sessionManager.saveSession();
    switchMode (engine, zq::PerformanceMode::Config);
    engine.sessionManager.closeSession();
    runPostedMessages();
}

void readChannelPreset (const uint8_t* data, size_t size)
{
    auto& engine = rack();
    const auto file = inFolder ("Preset.zqcp");
    file.replaceWithData (data, size);
    auto read = zq::ChannelPresetFile::read (file);
    if (read.element == nullptr || ! zq::RackStateXml::hasTag (*read.element, zq::RackStateXml::channelTag))
        return;

    // As the channel strip applies it: to a channel of its width.
    engine.removeAllChannels();
    const int index = engine.addChannel (zq::RackStateXml::widthOf (*read.element));
    auto& channel = *engine.channels[(size_t) index];
    const auto stored = zq::ChannelPresetFile::storedPlugins (*read.element, channel);
    std::vector<zq::RackChannel::SlotChange> changes;
    for (const auto& plugin : stored)
        if (plugin.problem.isEmpty() && juce::isPositiveAndBelow (plugin.slot, zq::RackChannel::numSlots))
            changes.push_back ({ plugin.slot, plugin.description });
    channel.getLiveChangeLatencyWarning (changes);
    zq::RackChannel::SlotRestoreReport report;
    channel.restoreFromXml (*read.element, &report, [] (const zq::RackChannel::SlotOutcome&) {});
    engine.announceChannelListRebuilt();
    engine.saveToXml();
    runPostedMessages();
}

void readScannerReply (const uint8_t* data, size_t size)
{
    if (context->catalogue == nullptr || ++context->repliesRecorded > 1000)
    {
        context->catalogue.reset();
        context->catalogue = std::make_unique<zq::PluginScanManager> (context->formats, nullptr);
        context->repliesRecorded = 0;
    }
    zq::PluginScannerCoordinator::Exchange exchange;
    exchange.outcome = zq::PluginScannerCoordinator::Outcome::replied;
    exchange.reply = zq::PluginScanReply::parse (juce::MemoryBlock (data, size));
    const auto result = zq::ParallelSubprocessScanPool::resultOf ("/fuzz/Plugin.vst3", exchange);
    zq::ScanResultRecorder recorder (*context->catalogue, zq::ScanResultRecorder::keysOfKnownTypes (*context->catalogue));
    recorder.record (result);
    context->catalogue->getUserListTypes();
}

void readDeviceState (const uint8_t* data, size_t size)
{
    if (! isText (data, size))
        return;
    auto store = storeWith ("audioDeviceState", textOf (data, size));
    const auto saved = zq::AudioEngine::readSavedDeviceState (store.get());
    juce::AudioDeviceManager devices;
    devices.addAudioDeviceType (std::make_unique<FuzzDeviceType>());
    devices.setCurrentAudioDeviceType ("Fuzz", true);
    devices.initialise (2, 2, saved.get(), true, {});
    if (saved != nullptr)
        zq::MidiDeviceChoices::restoreFakeChoices (devices, *saved);
    devices.createStateXml();
    devices.closeAudioDevice();
}

void readSettingsValue (const juce::String& reader, const uint8_t* data, size_t size)
{
    // A settings value came out of a settings file that was text.
    if (! isText (data, size))
        return;
    const auto value = textOf (data, size);
    if (reader == "midi")
    {
        auto store = storeWith ("midiLearnMappings", value);
        zq::MidiLearnManager midi (store.get());
        midi.saveMappings();
    }
    else if (reader == "catalogue")
    {
        auto store = storeWith ("knownPlugins", value);
        zq::PluginScanManager catalogue (context->formats, store.get());
        catalogue.getUserListTypes();
    }
    else if (reader == "preflightcache")
    {
        auto store = storeWith ("preflightValidatedCache", value);
        zq::PreflightValidator validator (store.get(), [] (const juce::PluginDescription&) { return false; });
    }
    else if (reader == "records")
    {
        auto store = storeWith ("pluginLatencies", value);
        for (const auto* key : { "pluginTimeBypass", "excludedPlugins", "userBlacklistedPlugins" })
            store->setValue (key, value);
        zq::PluginScanManager catalogue (context->formats, store.get());
        catalogue.saveSettings();
    }
}

void writeLogsFile (const juce::File& file, const uint8_t* data, size_t size)
{
    file.getParentDirectory().createDirectory();
    file.replaceWithData (data, size);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    context = new Context();
    const char* reader = std::getenv ("ZQ_FUZZ_READER");
    context->reader = reader != nullptr ? reader : "xml";
    context->folder = juce::File::createTempFile ("zq-fuzz");
    context->folder.createDirectory();
    // The logs folder and the rest of the program's places, in here.
    setenv ("HOME", context->folder.getFullPathName().toRawUTF8(), 1);
    setenv ("XDG_CONFIG_HOME", context->folder.getChildFile (".config").getFullPathName().toRawUTF8(), 1);
    juce::Logger::setCurrentLogger (&context->logger);
    context->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    context->defaults = std::make_unique<zq::PluginUserDefaults> (context->folder.getChildFile ("defaults"));
    context->plugin.pluginFormatName = "VST3";
    context->plugin.manufacturerName = "Maker";
    context->plugin.name = "Gain";
    context->plugin.uniqueId = 7;
    context->options.applicationName = "Fuzz";
    context->options.filenameSuffix = ".settings";
    context->options.folderName = context->folder.getFullPathName();
    context->options.storageFormat = juce::PropertiesFile::storeAsXML;
    context->options.millisecondsBeforeSaving = -1;
    context->deviceTypesInUse = std::make_unique<zq::platform::AudioDeviceTypes::ScopedReplacement> (context->deviceTypes);
    return 0;
}

// Ends a run in order (the fuzzer itself never does): the engine, the rack
// and the framework go, and the run's folder with them.
void finishStoredReadersFuzz()
{
    const auto folder = context->folder;
    context->engine.reset();
    context->catalogue.reset();
    context->snapshots.reset();
    context->rack.reset();
    context->defaults.reset();
    juce::Logger::setCurrentLogger (nullptr);
    delete std::exchange (context, nullptr);
    folder.deleteRecursively();
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto& reader = context->reader;

    if (reader == "xml")
    {
        // The reader's own check comes first and works on the bytes; only
        // text goes on into a string.
        if (isText (data, size))
            zq::StoredXml::parseText (textOf (data, size), "fuzz");
    }
    else if (reader == "settingscheck")
    {
        readSettingsCheck (data, size);
    }
    else if (reader == "settings")
    {
        const auto file = inFolder ("settings/Fuzz.settings");
        file.getParentDirectory().createDirectory();
        file.replaceWithData (data, size);
        readSettingsFile (file, true);
    }
    else if (reader == "userdefault")
    {
        const auto file = context->defaults->getDefaultFile (context->plugin);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (data, size);
        context->defaults->loadDefault (context->plugin);
    }
    else if (reader == "midi" || reader == "catalogue" || reader == "preflightcache" || reader == "records")
    {
        readSettingsValue (reader, data, size);
    }
    else if (reader == "devicestate")
    {
        readDeviceState (data, size);
    }
    else if (reader == "session")
    {
        readSession (data, size);
    }
    else if (reader == "snapshot")
    {
        readSnapshots (data, size);
    }
    else if (reader == "sessiondevice")
    {
        readSessionDevice (data, size);
    }
    else if (reader == "channelpreset")
    {
        readChannelPreset (data, size);
    }
    else if (reader == "scannerreply")
    {
        readScannerReply (data, size);
    }
    else if (reader == "crashreport")
    {
        writeLogsFile (zq::getLogsFolder().getChildFile ("crash.log"), data, size);
        zq::CrashReporter::checkPreviousCrash (&zq::SessionManager::getCrashRecoveryCandidate);
        // A report it could not read was kept beside it.
        for (const auto& kept : zq::getLogsFolder().findChildFiles (juce::File::findFiles, false, "crash.log.refused*"))
            kept.deleteFile();
    }
    else if (reader == "lastopen")
    {
        writeLogsFile (zq::SessionManager::getLastOpenSessionFile(), data, size);
        zq::SessionManager::getCrashRecoveryCandidate();
    }
    else if (reader == "deadman")
    {
        writeLogsFile (zq::PluginScanManager::getProbeDeadMansFile(), data, size);
        zq::PluginScanManager catalogue (context->formats, nullptr);
    }
    else if (reader == "startmarker")
    {
        writeLogsFile (zq::getLogsFolder().getChildFile ("startup-marker.txt"), data, size);
        const auto previous = zq::CrashReporter::readStartupMarker();
        zq::CrashReporter::writeStartupMarker();
        zq::CrashReporter::checkPreviousRun (previous, &zq::SessionManager::getCrashRecoveryCandidate);
        zq::CrashReporter::markOrderlyEnd();
    }
    context->alerts.clear();
    return 0;
}
