#include "scanning/PluginScanManager.h"

#include "services/LogText.h"
#include "services/StoredXml.h"
#include "scanning/PluginScanManagerShared.h"
#include "scanning/SubprocessCustomScanner.h"

#include <cmath>

namespace zq
{
namespace
{
namespace Keys = PluginScanManagerShared::Keys;

bool isUsableTimeBypass (double seconds)
{
    return std::isfinite (seconds) && seconds > 0.0;
}

// A short, one-line picture of a damaged settings entry for the log.
juce::String describeEntry (const juce::XmlElement& entry)
{
    // Not the framework's single-line format: its writer dereferences a null
    // line break for an element that follows text, as a damaged entry may.
    juce::XmlElement::TextFormat format;
    format.newLineChars = "";
    format.addDefaultHeader = false;
    auto text = entry.toString (format);
    if (text.length() > 160)
        text = text.substring (0, 160) + "...";
    return LogText::oneLine (text);
}
} // namespace

//==============================================================================
PluginScanManager::ScopedSaveBatch::ScopedSaveBatch (PluginScanManager& m) : manager (&m)
{
    manager->batchDepth.fetch_add (1);
}

PluginScanManager::ScopedSaveBatch::~ScopedSaveBatch()
{
    if (manager->batchDepth.fetch_sub (1) == 1 && manager->savePending.exchange (false))
        manager->saveSettings();
}

//==============================================================================
PluginScanManager::PluginScanManager (juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settingsFile)
    : formatManager (formats),
      settings (settingsFile),
      preflight (settingsFile,
                 [this] (const juce::PluginDescription& description) {
                     return knownList.getTypeForIdentifierString (getPluginKey (description)) != nullptr;
                 })
{
    loadSettings();
    recoverFromProbeCrash();

    // The framework's own scans of the known list run in scanner children too.
    knownList.setCustomScanner (std::make_unique<SubprocessCustomScanner>());
    registerNewBuiltInPlugins();
}

PluginScanManager::~PluginScanManager()
{
    if (scannerThread != nullptr)
    {
        stopScannerThreadPatiently();
        scannerThread.reset();
        phase = 0;
    }

    warmUp.stop();
    saveSettings();

    // Late scan completions find the manager gone from here on. The
    // validator then waits for its jobs and saves its cache as it goes.
    masterReference.clear();
}

// The framework kills a thread that outlives stopThread's time-out, which on
// this system aborts the process: the scan is told to stop and waited for as
// long as it takes, and the log says when it takes long.
void PluginScanManager::stopScannerThreadPatiently()
{
    scannerThread->signalThreadShouldExit();
    if (scannerThread->waitForThreadToExit (scannerStopWaitMs))
        return;

    juce::Logger::writeToLog ("[WARN] Scanner thread still running after " + juce::String (scannerStopWaitMs / 1000)
                              + " s - waiting for it to finish.");
    scannerThread->waitForThreadToExit (-1);
}

//==============================================================================
// Loading

void PluginScanManager::loadSettings()
{
    if (settings == nullptr)
        return;

    latencyProbeEnabled = settings->getBoolValue (Keys::latencyProbe, false);

    loadKnownList();
    loadRecords();
}

void PluginScanManager::loadKnownList()
{
    const auto text = settings->getValue (Keys::knownPlugins);
    if (text.trim().isEmpty())
        return;

    const auto root = StoredXml::parseText (text, "settings value '" + juce::String (Keys::knownPlugins) + "'");
    if (root == nullptr)
    {
        // Nothing in it can be read, but the user may still mend it by hand:
        // keep the text where the next save of the catalogue cannot reach it.
        settings->setValue (Keys::knownPluginsUnreadable, text);
        juce::Logger::writeToLog ("[Catalogue] The settings value 'knownPlugins' is not readable XML; starting with "
                                  "an empty plug-in list. Its text is kept under 'knownPluginsUnreadable'.");
        return;
    }

    if (root->getTagName() != "KNOWNPLUGINS")
        juce::Logger::writeToLog ("[Catalogue] 'knownPlugins' starts with <" + LogText::oneLine (root->getTagName())
                                  + "> instead of <KNOWNPLUGINS>; reading its entries anyway.");

    addKnownListEntries (*root);
}

// Reads the known list entry by entry, so that one damaged or hand-edited
// entry costs only itself. (The framework's reader would take entries
// without name or file and drop the whole list on a wrong root tag.)
void PluginScanManager::addKnownListEntries (const juce::XmlElement& root)
{
    juce::Array<juce::PluginDescription> descriptions;
    juce::StringArray blacklisted;

    for (auto* entry : root.getChildIterator())
    {
        const auto tag = entry->getTagName();
        if (tag == "BLACKLISTED")
        {
            const auto file = entry->getStringAttribute ("id");
            if (file.isNotEmpty())
                blacklisted.addIfNotAlreadyThere (file);
            else
                juce::Logger::writeToLog ("[Catalogue] Ignored a blacklist entry without a file in 'knownPlugins': "
                                          + describeEntry (*entry));
            continue;
        }

        juce::PluginDescription description;
        if (tag != "PLUGIN" || ! description.loadFromXml (*entry))
        {
            juce::Logger::writeToLog ("[Catalogue] Ignored an unknown entry in 'knownPlugins': " + describeEntry (*entry));
            continue;
        }

        if (description.name.trim().isEmpty() || description.pluginFormatName.trim().isEmpty()
            || description.fileOrIdentifier.trim().isEmpty())
        {
            juce::Logger::writeToLog ("[Catalogue] Ignored a damaged plug-in entry in 'knownPlugins' (name, format "
                                      "or file missing): " + describeEntry (*entry));
            continue;
        }

        descriptions.add (description);
    }

    // The list puts each new type first; adding from the back keeps the
    // stored order from one start to the next.
    for (int i = descriptions.size(); --i >= 0;)
        knownList.addType (descriptions.getReference (i));

    std::lock_guard<std::mutex> lock (catalogueMutex);
    for (const auto& file : blacklisted)
        knownList.addToBlacklist (file);
}

void PluginScanManager::loadRecords()
{
    const auto readRecordXml = [this] (const char* key)
    {
        return StoredXml::parseText (settings->getValue (key), "settings value '" + juce::String (key) + "'");
    };
    const auto latencyXml = readRecordXml (Keys::latencies);
    const auto timeBypassXml = readRecordXml (Keys::timeBypass);
    const auto excludedXml = readRecordXml (Keys::excluded);
    const auto blacklistXml = readRecordXml (Keys::userBlacklist);

    // The reader takes every child whatever its tag; entries without an id
    // are skipped.
    const auto forEachEntry = [] (const std::unique_ptr<juce::XmlElement>& xml, auto&& use) {
        if (xml == nullptr)
            return;
        for (auto* child : xml->getChildIterator())
        {
            const auto id = child->getStringAttribute ("id");
            if (id.isNotEmpty())
                use (id.toStdString(), *child);
        }
    };

    std::lock_guard<std::mutex> lock (recordsMutex);
    forEachEntry (latencyXml, [this] (const Key& key, const juce::XmlElement& e) {
        latencies[key] = e.hasAttribute ("samples") ? e.getStringAttribute ("samples").getIntValue() : -1;
    });
    forEachEntry (timeBypassXml, [this] (const Key& key, const juce::XmlElement& e) {
        const auto seconds = e.getDoubleAttribute ("sec", 0.0);
        if (isUsableTimeBypass (seconds))
            timeBypass[key] = seconds;
    });
    forEachEntry (excludedXml, [this] (const Key& key, const juce::XmlElement&) { excluded.insert (key); });
    forEachEntry (blacklistXml, [this] (const Key& key, const juce::XmlElement& e) {
        userBlacklist[key] = e.getStringAttribute ("reason");
    });
}

//==============================================================================
// Saving

void PluginScanManager::saveSettings()
{
    if (settings == nullptr)
        return;

    std::lock_guard<std::mutex> saving (saveMutex);

    std::unique_ptr<juce::XmlElement> known;
    {
        std::lock_guard<std::mutex> lock (catalogueMutex);
        known = knownList.createXml();
    }
    if (known != nullptr)
        settings->setValue (Keys::knownPlugins, known.get());

    std::lock_guard<std::mutex> lock (recordsMutex);

    juce::XmlElement latencyXml ("Latencies");
    for (const auto& [key, samples] : latencies)
    {
        auto* e = latencyXml.createNewChildElement ("L");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        e->setAttribute ("samples", samples);
    }

    juce::XmlElement timeBypassXml ("TimeBypass");
    for (const auto& [key, seconds] : timeBypass)
    {
        auto* e = timeBypassXml.createNewChildElement ("T");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        e->setAttribute ("sec", seconds);
    }

    juce::XmlElement excludedXml ("Excluded");
    for (const auto& key : excluded)
        excludedXml.createNewChildElement ("E")->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));

    juce::XmlElement blacklistXml ("UserBlacklist");
    for (const auto& [key, reason] : userBlacklist)
    {
        auto* e = blacklistXml.createNewChildElement ("B");
        e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
        if (reason.isNotEmpty())
            e->setAttribute ("reason", reason);
    }

    settings->setValue (Keys::latencies, &latencyXml);
    settings->setValue (Keys::timeBypass, &timeBypassXml);
    settings->setValue (Keys::excluded, &excludedXml);
    settings->setValue (Keys::userBlacklist, &blacklistXml);

    // Written now, not after the settings store's own delay.
    settings->saveIfNeeded();
}

// The pending flag is raised before the depth is looked at, so a batch that
// ends on another thread in between either sees the flag and saves, or this
// call sees the depth at 0 and saves; a change is never left unsaved.
void PluginScanManager::saveNowOrWhenBatchEnds()
{
    savePending.store (true);
    if (batchDepth.load() < 1 && savePending.exchange (false))
        saveSettings();
}

//==============================================================================
// Catalogue

juce::Array<juce::PluginDescription> PluginScanManager::getUserListTypes() const
{
    const auto all = knownList.getTypes();
    juce::Array<juce::PluginDescription> result;

    std::lock_guard<std::mutex> lock (recordsMutex);
    for (const auto& description : all)
    {
        const auto key = keyOf (description);
        if (excluded.count (key) == 0 && userBlacklist.count (key) == 0)
            result.add (description);
    }
    return result;
}

int PluginScanManager::removeMissingPlugins()
{
    int removed = 0;
    for (const auto& description : knownList.getTypes())
    {
        const auto file = fileForPath (description.fileOrIdentifier);
        if (file == juce::File() || ! file.exists())
        {
            knownList.removeType (description);
            ++removed;
        }
    }
    if (removed > 0)
        saveSettings();
    return removed;
}

void PluginScanManager::addToBlacklist (const juce::String& fileOrIdentifier)
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    knownList.addToBlacklist (fileOrIdentifier);
}

juce::StringArray PluginScanManager::getBlacklistedFiles() const
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    return knownList.getBlacklistedFiles();
}

int PluginScanManager::clearBlacklist()
{
    int count = 0;
    {
        std::lock_guard<std::mutex> lock (catalogueMutex);
        count = knownList.getBlacklistedFiles().size();
        if (count > 0)
            knownList.clearBlacklistedFiles();
    }
    appendScanLog ("Blacklist cleared (" + juce::String (count) + " entries removed)");
    saveSettings();
    return count;
}

//==============================================================================
// Records

juce::String PluginScanManager::getPluginKey (const juce::PluginDescription& description)
{
    return description.createIdentifierString();
}

PluginScanManager::Key PluginScanManager::keyOf (const juce::PluginDescription& description)
{
    return getPluginKey (description).toStdString();
}

int PluginScanManager::getLatencySamples (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = latencies.find (key);
    return found != latencies.end() ? found->second : -1;
}

void PluginScanManager::setLatencySamples (const juce::PluginDescription& description, int samples)
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    latencies[key] = samples;
}

double PluginScanManager::getTimeBypassSeconds (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = timeBypass.find (key);
    return found != timeBypass.end() ? found->second : 0.0;
}

void PluginScanManager::setTimeBypassSeconds (const juce::PluginDescription& description, double seconds)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (isUsableTimeBypass (seconds))
            timeBypass[key] = seconds;
        else
            timeBypass.erase (key);
    }
    saveSettings();
}

bool PluginScanManager::isExcluded (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    return excluded.count (key) > 0;
}

void PluginScanManager::setExcluded (const juce::PluginDescription& description, bool shouldBeExcluded)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (shouldBeExcluded)
            excluded.insert (key);
        else
            excluded.erase (key);
    }
    saveNowOrWhenBatchEnds();
}

bool PluginScanManager::isUserBlacklisted (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    return userBlacklist.count (key) > 0;
}

juce::String PluginScanManager::getUserBlacklistReason (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = userBlacklist.find (key);
    return found != userBlacklist.end() ? found->second : juce::String();
}

void PluginScanManager::setUserBlacklistedWithReason (const juce::PluginDescription& description, bool blacklisted,
                                                      const juce::String& reason)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        if (blacklisted)
            userBlacklist[key] = reason;
        else
            userBlacklist.erase (key);
    }
    saveNowOrWhenBatchEnds();
}

void PluginScanManager::setUserBlacklisted (const juce::PluginDescription& description, bool blacklisted)
{
    setUserBlacklistedWithReason (description, blacklisted, {});
}

//==============================================================================
// Switches

void PluginScanManager::setLatencyProbeEnabled (bool enabled)
{
    if (latencyProbeEnabled.exchange (enabled) == enabled)
        return;
    if (settings != nullptr)
    {
        settings->setValue (Keys::latencyProbe, enabled);
        settings->saveIfNeeded();
    }
}

//==============================================================================
// File-cache warm-up

void PluginScanManager::startFileCacheWarmUp()
{
    juce::StringArray paths;
    for (const auto& description : getUserListTypes())
        if (description.fileOrIdentifier.isNotEmpty() && ! paths.contains (description.fileOrIdentifier))
            paths.add (description.fileOrIdentifier);
    warmUp.start (paths);
}
} // namespace zq
