// libFuzzer target for the readers of stored files. One reader per run,
// named by ZQ_FUZZ_READER (scripts/fuzz.sh runs each in turn):
//   xml          any stored XML text (settings values, scanner replies,
//                sessions, presets): the pre-scan and the parser
//   settings     the settings file: set aside, or read by the framework's
//                store as the program does at start-up
//   userdefault  a plug-in's user default file
//   midi         the MIDI mappings settings value
//   catalogue    the known plug-ins settings value (the catalogue)
//   text         the small text files of the logs folder
//   session      a session or a channel preset, read and then restored into
//                a rack (no plug-in format is known, so every plug-in it
//                names stays missing) and written back

#include "engine/MidiLearnManager.h"
#include "engine/PluginUserDefaults.h"
#include "engine/RackChannel.h"
#include "engine/RackEngine.h"
#include "engine/RackStateXml.h"
#include "engine/SessionManager.h"
#include "engine/SnapshotManager.h"
#include "services/StoredText.h"
#include "services/StoredXml.h"
#include "scanning/PluginScanManager.h"

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_data_structures/juce_data_structures.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace
{
class SilentLogger : public juce::Logger
{
    void logMessage (const juce::String&) override {}
};

struct Context
{
    juce::String reader;
    juce::File folder;
    SilentLogger logger;
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
    juce::AudioPluginFormatManager formats;
    std::unique_ptr<zq::PluginUserDefaults> defaults;
    juce::PluginDescription plugin;
    juce::PropertiesFile::Options options;
    // One rack for the whole run, made on first use by the session reader.
    std::unique_ptr<zq::RackEngine> rack;
    std::unique_ptr<zq::SnapshotManager> snapshots;
};

Context* context = nullptr;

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

// A session restores its rack and snapshots, a channel preset one channel,
// as the program does after the same read; both are then written back.
void restoreStoredRack (const juce::XmlElement& document)
{
    if (context->rack == nullptr)
    {
        context->rack = std::make_unique<zq::RackEngine> (context->formats);
        context->snapshots = std::make_unique<zq::SnapshotManager> (*context->rack);
    }
    auto& rack = *context->rack;

    if (zq::RackStateXml::hasTag (document, zq::SessionManager::sessionTag))
    {
        const auto* rackXml = zq::RackStateXml::firstChild (document, zq::RackStateXml::rackTag);
        if (rackXml == nullptr || ! rack.restoreFromXml (*rackXml))
            return;
        if (const auto* stored = zq::RackStateXml::firstChild (document, zq::SnapshotManager::snapshotsTag))
            context->snapshots->restoreFromXml (*stored);
        context->snapshots->createXml();
    }
    else if (zq::RackStateXml::hasTag (document, zq::RackStateXml::channelTag))
    {
        rack.removeAllChannels();
        const int index = rack.addChannel (zq::RackStateXml::widthOf (document));
        rack.channels[(size_t) index]->restoreFromXml (document);
        rack.announceChannelListRebuilt();
    }
    rack.saveToXml();
    // The failed loads report back through the message queue.
    juce::MessageManager::getInstance()->runDispatchLoopUntil (1);
}
} // namespace

extern "C" int LLVMFuzzerInitialize (int*, char***)
{
    context = new Context();
    const char* reader = std::getenv ("ZQ_FUZZ_READER");
    context->reader = reader != nullptr ? reader : "xml";
    context->folder = juce::File::createTempFile ("zq-fuzz");
    context->folder.createDirectory();
    juce::Logger::setCurrentLogger (&context->logger);
    context->juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
    context->defaults = std::make_unique<zq::PluginUserDefaults> (context->folder.getChildFile ("defaults"));
    context->plugin.pluginFormatName = "VST3";
    context->plugin.manufacturerName = "Maker";
    context->plugin.name = "Gain";
    context->options.applicationName = "Fuzz";
    context->options.filenameSuffix = ".settings";
    context->options.folderName = context->folder.getFullPathName();
    context->options.storageFormat = juce::PropertiesFile::storeAsXML;
    context->options.millisecondsBeforeSaving = -1;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput (const uint8_t* data, size_t size)
{
    const auto& reader = context->reader;

    if (reader == "xml")
    {
        // The reader's own check comes first and works on the bytes; only
        // text goes on into a string.
        if (isText (data, size))
            zq::StoredXml::parseText (juce::String::fromUTF8 ((const char*) data, (int) size), "fuzz");
        else
            zq::StoredXml::findProblem (juce::String());
    }
    else if (reader == "settings")
    {
        const auto file = context->options.getDefaultFile();
        file.replaceWithData (data, size);
        if (! zq::StoredXml::setAsideUnsafeSettingsFile (file))
        {
            juce::PropertiesFile store (file, context->options);
            store.getAllProperties().size();
        }
        for (const auto& f : context->folder.findChildFiles (juce::File::findFiles, false, "Fuzz.settings*"))
            f.deleteFile();
    }
    else if (reader == "userdefault")
    {
        const auto file = context->defaults->getDefaultFile (context->plugin);
        file.getParentDirectory().createDirectory();
        file.replaceWithData (data, size);
        context->defaults->loadDefault (context->plugin);
    }
    else if (reader == "midi" || reader == "catalogue")
    {
        // A settings value came out of a settings file that was text.
        if (! isText (data, size))
            return 0;
        const auto value = juce::String::fromUTF8 ((const char*) data, (int) size);
        if (reader == "midi")
        {
            auto store = storeWith ("midiLearnMappings", value);
            zq::MidiLearnManager midi (store.get());
        }
        else
        {
            auto store = storeWith ("knownPlugins", value);
            zq::PluginScanManager catalogue (context->formats, store.get());
        }
    }
    else if (reader == "session")
    {
        if (! isText (data, size))
            return 0;
        if (auto document = zq::StoredXml::parseText (juce::String::fromUTF8 ((const char*) data, (int) size), "session"))
            restoreStoredRack (*document);
    }
    else if (reader == "text")
    {
        const auto file = context->folder.getChildFile ("last-open-session.txt");
        file.replaceWithData (data, size);
        zq::StoredText::readFile (file, "fuzz", 65536);
    }
    return 0;
}
