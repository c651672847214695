/*
 * Owns the plug-in catalogue: a KnownPlugins list plus per-plug-in records (latency, time bypass,
 * excluded, user blacklist), keyed by identifier string. Both the list and the records are stored
 * as XML values in the settings file. The constructor loads settings, then handles any dead-man
 * file left by an in-process probe, then may start a scan of the built-in folder; it runs in that
 * order so recovery and the built-in check both see the loaded list. A scan runs on a
 * ScannerThread, and its completion reaches finishScan through a weak reference; finishScan saves
 * and then calls the callbacks. recordsMutex guards the record maps, catalogueMutex guards the
 * known list's blacklist calls, saveMutex makes whole saves run one at a time, and ScopedSaveBatch
 * holds back batch-aware saves until the outermost batch ends.
 */
#include "scanning/PluginScanManager.h"

#include "services/AppLog.h"
#include "services/EntryProblemLog.h"
#include "services/LogText.h"
#include "services/SettingsFileWriter.h"
#include "services/StoredNumber.h"
#include "services/StoredText.h"
#include "services/StoredXml.h"
#include "services/XmlChildAppender.h"
#include "scanning/ScannerThread.h"

#include <cmath>
#include <cstdlib>

namespace zq
{
namespace
{
// The catalogue's entries in the settings file.
namespace Keys
{
constexpr const char* knownPlugins = "knownPlugins";
constexpr const char* knownPluginsUnreadable = "knownPluginsUnreadable";
constexpr const char* latencies = "pluginLatencies";
constexpr const char* timeBypass = "pluginTimeBypass";
constexpr const char* excluded = "excludedPlugins";
constexpr const char* userBlacklist = "userBlacklistedPlugins";
constexpr const char* latencyProbe = "latencyProbeEnabled";
constexpr const char* searchPaths = "vst3SearchPaths";
constexpr const char* builtInFingerprint = "builtInFolderFingerprint";
} // namespace Keys

// A single value for the whole process, so setScanFileTimeoutMs affects every manager. It starts
// at the pool's default.
std::atomic<int> scanFileTimeoutMs { ParallelSubprocessScanPool::defaultPerFileTimeoutMs };

bool isUsableTimeBypass (double seconds)
{
    // Rejects NaN, infinities, zero and negative values. Both loading and setting go through this
    // check, so the map only ever holds positive, finite seconds.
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
    // Long entries are cut; for example, a 300-character entry logs as its first 160 characters
    // followed by "...".
    if (text.length() > 160)
        text = text.substring (0, 160) + "...";
    return LogText::oneLine (text);
}

juce::String lastPathComponent (const juce::String& path)
{
    // The last separator of either kind wins. With no separator, cut is -1 and the whole path
    // comes back; for example, "C:\x\a.vst3" gives "a.vst3".
    const auto cut = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    return path.substring (cut + 1);
}
} // namespace

//==============================================================================
PluginScanManager::ScopedSaveBatch::ScopedSaveBatch (PluginScanManager& m) : manager (&m)
{
    // Nested batches only raise the depth; the outermost one decides when to save.
    manager->batchDepth.fetch_add (1);
}

PluginScanManager::ScopedSaveBatch::~ScopedSaveBatch()
{
    // Only the batch that brings the depth from 1 to 0 can save, and only if a save was held back.
    // exchange clears the flag, so exactly one of several racing closers saves; two nested batches
    // with a change inside them save once.
    if (manager->batchDepth.fetch_sub (1) == 1 && manager->savePending.exchange (false))
        manager->saveSettings();
}

//==============================================================================
PluginScanManager::PluginScanManager (juce::AudioPluginFormatManager& formats, juce::PropertiesFile* settingsFile)
    : formatManager (formats),
      settings (settingsFile),
      preflight (settingsFile,
                 [this] (const juce::PluginDescription& description) {
                     // The preflight treats a description as known when the list holds one with
                     // the same identifier end.
                     return knownList.getTypeForIdentifierString (getPluginKey (description)) != nullptr;
                 })
{
    // Recovery and the built-in check read the known list and the records, so loading has to come
    // first.
    loadSettings();
    recoverFromProbeCrash();
    registerNewBuiltInPlugins();
}

PluginScanManager::~PluginScanManager()
{
    if (scannerThread != nullptr)
    {
        // The scan is stopped before the final save, so it cannot change the list while or after
        // the list is written.
        stopScannerThreadPatiently();
        scannerThread.reset();
        phase = 0;
    }

    // Warm-up is stopped before the final save as well.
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
    // The thread is asked to stop before any wait begins, so the bounded wait gives it a chance to
    // leave on its own.
    scannerThread->signalThreadShouldExit();
    if (scannerThread->waitForThreadToExit (scannerStopWaitMs))
        return;

    // Integer division rounds the wait down to whole seconds; for example, 2500 ms would read as 2
    // s.
    juce::Logger::writeToLog ("[WARN] Scanner thread still running after " + juce::String (scannerStopWaitMs / 1000)
                              + " s - waiting for it to finish.");
    // A time-out of -1 waits with no limit.
    scannerThread->waitForThreadToExit (-1);
}

//==============================================================================
// Loading

void PluginScanManager::loadSettings()
{
    // Without a settings file nothing is loaded, and saveSettings likewise writes nothing.
    if (settings == nullptr)
        return;

    // A missing value counts as off.
    latencyProbeEnabled = settings->getBoolValue (Keys::latencyProbe, false);

    loadKnownList();
    loadRecords();
}

void PluginScanManager::loadKnownList()
{
    const auto text = settings->getValue (Keys::knownPlugins);
    // An empty or all-blank value simply starts an empty list, with nothing logged.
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

    const EntryProblemLog::Scope damagedEntries ("settings value '" + juce::String (Keys::knownPlugins) + "'");
    // A wrong root tag is only logged; unlike the framework reader, which drops the whole list,
    // this still reads the children.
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
    descriptions.ensureStorageAllocated (root.getNumChildElements());

    for (auto* entry : root.getChildIterator())
    {
        const auto tag = entry->getTagName();
        if (tag == "BLACKLISTED")
        {
            // A blacklist entry only needs a non-empty id attribute to be kept.
            const auto file = entry->getStringAttribute ("id");
            if (file.isNotEmpty())
                blacklisted.add (file);
            else
                EntryProblemLog::write ("[Catalogue] Ignored a blacklist entry without a file in 'knownPlugins': "
                                        + describeEntry (*entry));
            continue;
        }

        juce::PluginDescription description;
        // Both an unknown tag and a PLUGIN entry that loadFromXml rejects land here.
        if (tag != "PLUGIN" || ! description.loadFromXml (*entry))
        {
            EntryProblemLog::write ("[Catalogue] Ignored an unknown entry in 'knownPlugins': " + describeEntry (*entry));
            continue;
        }

        // Entries with a blank name, format or file are refused here, because the framework reader
        // would have accepted them.
        if (description.name.trim().isEmpty() || description.pluginFormatName.trim().isEmpty()
            || description.fileOrIdentifier.trim().isEmpty())
        {
            EntryProblemLog::write ("[Catalogue] Ignored a damaged plug-in entry in 'knownPlugins' (name, format "
                                    "or file missing): " + describeEntry (*entry));
            continue;
        }

        descriptions.add (description);
    }

    // The list puts each new type first; adding from the back keeps the
    // stored order from one start to the next.
    for (int i = descriptions.size(); --i >= 0;)
        knownList.addType (descriptions.getReference (i));

    // Only the blacklist additions are made under catalogueMutex; the addType calls above rely on
    // the list's own lock.
    std::lock_guard<std::mutex> lock (catalogueMutex);
    for (const auto& file : blacklisted)
        knownList.addToBlacklist (file);
}

void PluginScanManager::loadRecords()
{
    const auto readRecordXml = [this] (const char* key)
    {
        // A null result leaves that record map as it was; forEachEntry skips it.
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
        // A missing samples attribute is stored as -1, the same value getLatencySamples returns
        // for a plug-in with no record. Text that is not a number reads as 0.
        latencies[key] = e.hasAttribute ("samples") ? e.getStringAttribute ("samples").getIntValue() : -1;
    });
    forEachEntry (timeBypassXml, [this] (const Key& key, const juce::XmlElement& e) {
        // Entries whose seconds cannot be read, or are not positive and finite, are dropped
        // without any message.
        const auto seconds = StoredNumber::read (e.getStringAttribute ("sec"));
        if (seconds.has_value() && isUsableTimeBypass (*seconds))
            timeBypass[key] = *seconds;
    });
    // An excluded entry carries nothing but its id.
    forEachEntry (excludedXml, [this] (const Key& key, const juce::XmlElement&) { excluded.insert (key); });
    forEachEntry (blacklistXml, [this] (const Key& key, const juce::XmlElement& e) {
        // A missing reason is read as empty, which matches how saving leaves the attribute out.
        userBlacklist[key] = e.getStringAttribute ("reason");
    });
}

//==============================================================================
// Saving

void PluginScanManager::saveSettings()
{
    if (settings == nullptr)
        return;

    // Whole saves run one at a time, so two threads cannot interleave their setValue calls.
    std::lock_guard<std::mutex> saving (saveMutex);

    std::unique_ptr<juce::XmlElement> known;
    {
        // catalogueMutex is held only while the XML is built; the settings value is written after
        // it is released.
        std::lock_guard<std::mutex> lock (catalogueMutex);
        known = knownList.createXml();
    }
    // If no XML was built, the stored value is left untouched.
    if (known != nullptr)
        settings->setValue (Keys::knownPlugins, known.get());

    // recordsMutex stays held until the end, through the file write, so the records cannot change
    // halfway through a save.
    std::lock_guard<std::mutex> lock (recordsMutex);

    // These tag names are never checked on load, where every child with an id is read. Only the id
    // and value attributes matter.
    juce::XmlElement latencyXml ("Latencies");
    juce::XmlElement timeBypassXml ("TimeBypass");
    juce::XmlElement excludedXml ("Excluded");
    juce::XmlElement blacklistXml ("UserBlacklist");
    {
        XmlChildAppender latencyEntries (latencyXml), timeBypassEntries (timeBypassXml), excludedEntries (excludedXml),
            blacklistEntries (blacklistXml);

        for (const auto& [key, samples] : latencies)
        {
            auto* e = latencyEntries.createNewChildElement ("L");
            e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
            // Every latency is written with its samples attribute, including -1, so a reload gives
            // back the same value.
            e->setAttribute ("samples", samples);
        }

        for (const auto& [key, seconds] : timeBypass)
        {
            auto* e = timeBypassEntries.createNewChildElement ("T");
            e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
            e->setAttribute ("sec", seconds);
        }

        for (const auto& key : excluded)
            excludedEntries.createNewChildElement ("E")->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));

        for (const auto& [key, reason] : userBlacklist)
        {
            auto* e = blacklistEntries.createNewChildElement ("B");
            e->setAttribute ("id", juce::String::fromUTF8 (key.c_str()));
            // An empty reason is left out; loading reads the missing attribute back as an empty
            // string.
            if (reason.isNotEmpty())
                e->setAttribute ("reason", reason);
        }
    }

    settings->setValue (Keys::latencies, &latencyXml);
    settings->setValue (Keys::timeBypass, &timeBypassXml);
    settings->setValue (Keys::excluded, &excludedXml);
    settings->setValue (Keys::userBlacklist, &blacklistXml);

    // Written now, not after the settings store's own delay.
    SettingsFileWriter::saveIfNeeded (*settings);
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
    // The list is copied before recordsMutex is taken, so the list's lock and recordsMutex are
    // never held together here.
    const auto all = knownList.getTypes();
    juce::Array<juce::PluginDescription> result;

    std::lock_guard<std::mutex> lock (recordsMutex);
    for (const auto& description : all)
    {
        const auto key = keyOf (description);
        // Leaves out both excluded and user-blacklisted plug-ins; the known list itself keeps
        // them.
        if (excluded.count (key) == 0 && userBlacklist.count (key) == 0)
            result.add (description);
    }
    return result;
}

int PluginScanManager::removeMissingPlugins()
{
    int removed = 0;
    // The loop walks a copy, so removeType can change the list during the loop.
    for (const auto& description : knownList.getTypes())
    {
        const auto file = fileForPath (description.fileOrIdentifier);
        // A relative or empty path gives the default File and counts as missing, even if such a
        // file exists somewhere.
        if (file == juce::File() || ! file.exists())
        {
            knownList.removeType (description);
            ++removed;
        }
    }
    // Saves only when something was actually removed.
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
        // The count is taken under the same lock as the clear, so it matches what was removed.
        count = knownList.getBlacklistedFiles().size();
        if (count > 0)
            knownList.clearBlacklistedFiles();
    }
    // Logs and saves even when the count is 0.
    appendScanLog ("Blacklist cleared (" + juce::String (count) + " entries removed)");
    saveSettings();
    return count;
}

//==============================================================================
// Records

juce::String PluginScanManager::getPluginKey (const juce::PluginDescription& description)
{
    // Records follow the identifier string, so they survive a rescan as long as the identifier
    // stays the same.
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
    // -1 marks "no record", which is distinct from a measured latency of 0.
    return found != latencies.end() ? found->second : -1;
}

void PluginScanManager::setLatencySamples (const juce::PluginDescription& description, int samples)
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    // No save happens here; the value is written with the next save.
    latencies[key] = samples;
}

double PluginScanManager::getTimeBypassSeconds (const juce::PluginDescription& description) const
{
    const auto key = keyOf (description);
    std::lock_guard<std::mutex> lock (recordsMutex);
    const auto found = timeBypass.find (key);
    // Stored values are always positive, so 0.0 can only mean that no record exists.
    return found != timeBypass.end() ? found->second : 0.0;
}

void PluginScanManager::setTimeBypassSeconds (const juce::PluginDescription& description, double seconds)
{
    const auto key = keyOf (description);
    {
        std::lock_guard<std::mutex> lock (recordsMutex);
        // An unusable value removes the record; for example, setting 0 or NaN erases the time
        // bypass.
        if (isUsableTimeBypass (seconds))
            timeBypass[key] = seconds;
        else
            timeBypass.erase (key);
    }
    // This saves at once and is not held back by an open batch.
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
    // The save waits for an open ScopedSaveBatch, so changing many plug-ins costs one save.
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
    // An empty reason is stored without a reason attribute.
    setUserBlacklistedWithReason (description, blacklisted, {});
}

//==============================================================================
// Switches

void PluginScanManager::setLatencyProbeEnabled (bool enabled)
{
    // exchange returns the old value, so an unchanged setting writes nothing to the file.
    if (latencyProbeEnabled.exchange (enabled) == enabled)
        return;
    if (settings != nullptr)
    {
        settings->setValue (Keys::latencyProbe, enabled);
        SettingsFileWriter::saveIfNeeded (*settings);
    }
}

//==============================================================================
// Paths

juce::File PluginScanManager::fileForPath (const juce::String& path)
{
    // Only absolute paths are accepted. Callers detect a refused path by comparing the result with
    // juce::File().
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}

juce::StringArray PluginScanManager::getDefaultSearchPaths()
{
    // The user's own folder comes first, followed by the system folders.
    juce::StringArray paths { juce::File ("~/.vst3").getFullPathName() };
    paths.addArray (getSystemSearchPaths());
    return paths;
}

juce::StringArray PluginScanManager::getSystemSearchPaths()
{
    const char* replacement = std::getenv (systemFoldersVariable);
    // With the variable unset, the two usual system folders are used; when it is set, it replaces
    // them completely.
    if (replacement == nullptr)
        return { "/usr/lib/vst3", "/usr/local/lib/vst3" };

    // Only whole absolute folders count: a relative entry would depend on the
    // folder the program was started from.
    juce::StringArray paths;
    // For example, "/opt/vst3:rel:/x" gives "/opt/vst3" and "/x"; a set but empty variable gives
    // no system folders at all.
    for (const auto& entry : juce::StringArray::fromTokens (replacement, ":", {}))
        if (entry.startsWithChar ('/'))
            paths.add (juce::File (entry).getFullPathName());
    return paths;
}

juce::File PluginScanManager::getBuiltInPluginsFolder()
{
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getChildFile ("Plugins");
}

bool PluginScanManager::isInBuiltInFolder (const juce::PluginDescription& description)
{
    const auto folder = getBuiltInPluginsFolder();
    // A folder that does not exist contains nothing, so every description counts as outside it.
    if (folder.getFullPathName().isEmpty() || ! folder.exists())
        return false;

    const auto file = fileForPath (description.fileOrIdentifier);
    if (file == juce::File())
        return false;
    // The plug-in path may be the folder itself as well as a child of it; the comparison ignores
    // case.
    return file.isAChildOf (folder) || file.getFullPathName().equalsIgnoreCase (folder.getFullPathName());
}

juce::StringArray PluginScanManager::getSearchPaths() const
{
    juce::StringArray paths;
    const auto builtIn = getBuiltInPluginsFolder();
    const auto builtInPath = builtIn.getFullPathName();
    // The built-in folder is listed first, and only when it exists as a folder.
    if (builtIn.isDirectory())
        paths.add (builtInPath);

    const auto configured = settings != nullptr ? settings->getValue (Keys::searchPaths) : juce::String();
    if (configured.isNotEmpty())
    {
        for (auto line : juce::StringArray::fromLines (configured))
        {
            // Each line is trimmed first; blank lines, relative lines and a line naming the
            // built-in folder are skipped.
            line = line.trim();
            const auto folder = fileForPath (line);
            if (folder != juce::File() && ! folder.getFullPathName().equalsIgnoreCase (builtInPath))
                paths.add (folder.getFullPathName());
        }
        // A non-empty configured value replaces the defaults whenever paths already holds anything
        // at this point.
        if (! paths.isEmpty())
            return paths;
    }

    for (const auto& path : getDefaultSearchPaths())
        if (! path.equalsIgnoreCase (builtInPath))
            paths.add (path);
    return paths;
}

juce::StringArray PluginScanManager::findPluginFiles (const juce::StringArray& folders)
{
    juce::StringArray entries;
    for (const auto& path : folders)
    {
        const auto folder = fileForPath (path);
        if (! folder.isDirectory())
            continue;
        // A link loop under a plug-in folder must not make the search endless.
        for (const auto& found : folder.findChildFiles (juce::File::findFilesAndDirectories, true, "*.vst3",
                                                        juce::File::FollowSymlinks::noCycles))
            entries.add (found.getFullPathName());
    }
    return entries;
}

//==============================================================================
// Scan log and status

void PluginScanManager::appendScanLog (const juce::String& line)
{
    // Lines carry names and paths from plug-ins and the disk; none may break
    // into a second log line.
    const auto safeLine = LogText::oneLine (line);
    // The line goes to the application log first, before the scan log's lock is taken.
    juce::Logger::writeToLog (safeLine);

    std::lock_guard<std::mutex> lock (logMutex);
    scanLog.add (safeLine);
    // Lines are removed from the front, just enough to leave maxScanLogLines, so the newest lines
    // are kept.
    if (scanLog.size() > maxScanLogLines)
        scanLog.removeRange (0, scanLog.size() - maxScanLogLines);
}

juce::StringArray PluginScanManager::getScanLog() const
{
    std::lock_guard<std::mutex> lock (logMutex);
    return scanLog;
}

void PluginScanManager::setCurrentScanItem (const juce::String& item)
{
    std::lock_guard<std::mutex> lock (statusMutex);
    currentScanItem = item;
}

juce::String PluginScanManager::getCurrentScanItem() const
{
    std::lock_guard<std::mutex> lock (statusMutex);
    return currentScanItem;
}

void PluginScanManager::dumpDiagnostics()
{
    appendScanLog ({});
    appendScanLog ("===================== DIAGNOSE BEGIN =====================");

    const auto paths = getSearchPaths();
    appendScanLog ("Search paths (" + juce::String (paths.size()) + "):");
    for (int i = 0; i < paths.size(); ++i)
        appendScanLog ("  [" + juce::String (i) + "] " + paths[i] + "  (exists="
                       + (fileForPath (paths[i]).isDirectory() ? "yes" : "no") + ")");

    const auto entries = findPluginFiles (paths);
    appendScanLog ({});
    appendScanLog (".vst3 entries on disk: " + juce::String (entries.size()));
    for (const auto& entry : entries)
        appendScanLog ("  " + entry);

    const auto blacklist = getBlacklistedFiles();
    appendScanLog ({});
    appendScanLog ("Blacklist (" + juce::String (blacklist.size()) + " entries):");
    for (const auto& file : blacklist)
        appendScanLog ("  " + file);

    const auto types = knownList.getTypes();
    appendScanLog ({});
    appendScanLog ("Known plugin types (" + juce::String (types.size()) + "):");
    for (const auto& type : types)
        appendScanLog ("  " + juce::String (isExcluded (type) ? "[excluded] " : "[included]  ")
                       + type.manufacturerName + " / " + type.name + "    file=" + type.fileOrIdentifier);

    appendScanLog ({});
    appendScanLog ("Per-file status:");
    for (const auto& entry : entries)
    {
        juce::String status;
        // This is an exact string match against the blacklist, so the same file spelled
        // differently counts as not blacklisted.
        if (blacklist.contains (entry))
        {
            status = "BLACKLISTED";
        }
        else
        {
            int registered = 0;
            for (const auto& type : types)
            {
                const auto fileName = lastPathComponent (type.fileOrIdentifier);
                // The check is loose: a type counts if its path equals the entry ignoring case, if
                // its last component is empty, or if the entry contains that component. For
                // example, "/other/Foo.vst3" counts for the entry "/usr/lib/vst3/Foo.vst3".
                if (type.fileOrIdentifier.equalsIgnoreCase (entry) || fileName.isEmpty()
                    || entry.containsIgnoreCase (fileName))
                    ++registered;
            }
            status = registered == 0 ? juce::String ("UNSEEN by the scanner")
                                     : "OK (" + juce::String (registered) + " plugin type(s) registered)";
        }
        appendScanLog ("  " + entry + "  ->  " + status);
    }

    appendScanLog ("====================== DIAGNOSE END ======================");
    appendScanLog ({});
}

//==============================================================================
// Scanning

void PluginScanManager::startScan (const juce::StringArray& paths, std::function<void (ScanProgress)> onFinished,
                                   bool onlyNew)
{
    // Only one scan runs at a time. A second call is ignored, and its onFinished is never called.
    if (scannerThread != nullptr)
        return;

    // Only the first registered format is scanned.
    auto* format = formatManager.getNumFormats() > 0 ? formatManager.getFormat (0) : nullptr;
    if (format == nullptr)
    {
        if (onFinished)
        {
            ScanProgress nothingScanned;
            nothingScanned.knownTotal = knownList.getNumTypes();
            nothingScanned.couldNotScan = true;
            // Without a format, the callback runs at once on the calling thread with couldNotScan
            // set.
            onFinished (nothingScanned);
        }
        return;
    }

    // Instruments and plug-ins from other hosts' folders are removed, and their files blacklisted,
    // before the scan begins.
    cleanUpKnownList();
    {
        std::lock_guard<std::mutex> lock (logMutex);
        // Cleared after the cleanup, so the cleanup's lines remain only in the application log.
        scanLog.clear();
    }

    // The completion travels through the message queue; a manager destroyed
    // meanwhile (which stops the scan first) must not be reached by it.
    scanFinishedCallback = std::move (onFinished);
    const juce::WeakReference<PluginScanManager> manager (this);
    auto completion = [manager] (ScanProgress progress) {
        if (auto* alive = manager.get())
            alive->finishScan (progress);
    };

    scannerThread = std::make_unique<ScannerThread> (*this, formatManager, format, paths, std::move (completion), onlyNew);
    scannerThread->startThread();
}

void PluginScanManager::setLiveModeLock (bool locked)
{
    // The preflight is told first, whether or not a scan is running.
    preflight.setLiveModeLock (locked);

    // The plug-in lists are locked on stage: a scan started before must not
    // change them, nor measure latencies inside the process mid-show.
    if (locked && scannerThread != nullptr && scannerThread->stopForLiveMode())
    {
        appendScanLog ("=== Scan stopped: Live Mode began - nothing more is added to the plugin lists ===");
        juce::Logger::writeToLog ("[PerformanceMode] plugin scan stopped: Live Mode began; scan again in Config Mode "
                                  "to find the plugins it did not reach");
    }
}

void PluginScanManager::finishScan (ScanProgress progress)
{
    // The thread is reset first, so a startScan called from the callbacks below is not refused as
    // still running.
    scannerThread.reset(); // waits until the thread has left run
    lastScanProgress = progress;
    saveSettings();

    // The callback is moved out and the member cleared before the call, so a scan started inside
    // it can store its own callback.
    auto onFinished = std::move (scanFinishedCallback);
    scanFinishedCallback = nullptr;
    // The general listener runs before the scan's own callback.
    if (onAnyScanFinished)
        onAnyScanFinished();
    if (onFinished)
        onFinished (progress);
}

int PluginScanManager::cleanUpKnownList()
{
    // Folders of other hosts, whose plug-ins are not meant for a live rack.
    static const char* const otherHostPatterns[] = { "\\Steinberg\\", "/Steinberg/", "\\Cubase", "/Cubase",
                                                     "\\Nuendo",      "/Nuendo",     "\\Studio One\\",
                                                     "/Studio One/",  "\\Cakewalk\\", "/Cakewalk/" };
    int removed = 0;
    for (const auto& description : knownList.getTypes())
    {
        juce::String reason;
        // Instruments are removed whatever their path; for everything else, the first matching
        // folder pattern becomes the logged reason.
        if (description.isInstrument)
        {
            reason = "VSTi";
        }
        else
        {
            for (const auto* pattern : otherHostPatterns)
            {
                // Matching ignores case and looks anywhere in the path; both slash styles are
                // listed.
                if (description.fileOrIdentifier.containsIgnoreCase (pattern))
                {
                    reason = pattern;
                    break;
                }
            }
        }

        if (reason.isEmpty())
            continue;

        appendScanLog ("  cleanup: removing " + description.name + " (" + reason + ")");
        knownList.removeType (description);
        // The file goes on the known list's blacklist, which isFileBlacklisted reports.
        addToBlacklist (description.fileOrIdentifier);
        ++removed;
    }

    if (removed > 0)
        appendScanLog ("  cleanup removed " + juce::String (removed) + " plugin(s)");
    return removed;
}

bool PluginScanManager::isFileBlacklisted (const juce::String& fileOrIdentifier) const
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    return knownList.isBlacklisted (fileOrIdentifier);
}

void PluginScanManager::setScanFileTimeoutMs (int timeoutMs)
{
    scanFileTimeoutMs = timeoutMs;
}

int PluginScanManager::getScanFileTimeoutMs()
{
    return scanFileTimeoutMs.load();
}

//==============================================================================
// Built-in plug-ins folder

juce::String PluginScanManager::computeBuiltInFolderFingerprint()
{
    const auto folder = getBuiltInPluginsFolder();
    if (! folder.isDirectory())
        return {};

    juce::StringArray lines;
    // Only the folder's top level is read, without recursion, and hidden entries are skipped.
    const auto entries = folder.findChildFiles (juce::File::findFilesAndDirectories | juce::File::ignoreHiddenFiles,
                                                false, "*.vst3");
    for (const auto& entry : entries)
    {
        // A folder has no size of its own; attributes that cannot be read
        // give 0 for both.
        const juce::int64 size = entry.isDirectory() ? 0 : entry.getSize();
        const juce::int64 writtenMs = entry.exists() ? entry.getLastModificationTime().toMilliseconds() : 0;
        lines.add (entry.getFileName() + "|" + juce::String (size) + "|" + juce::String (writtenMs));
    }
    // Sorting makes the fingerprint independent of the order the disk lists entries in. For
    // example, one entry gives a line "Foo.vst3|0|<ms>", and no entries give an empty string.
    lines.sort (true);
    return lines.joinIntoString ("\n");
}

void PluginScanManager::registerNewBuiltInPlugins()
{
    const auto folder = getBuiltInPluginsFolder();
    if (! folder.isDirectory())
        return;

    const auto fingerprint = computeBuiltInFolderFingerprint();
    const auto stored = settings != nullptr ? settings->getValue (Keys::builtInFingerprint) : juce::String();
    // An empty fingerprint never matches, so a folder with no top-level entries is searched again
    // at every start.
    if (fingerprint.isNotEmpty() && fingerprint == stored)
        return;

    const auto entries = findPluginFiles ({ folder.getFullPathName() });
    const auto known = knownList.getTypes();
    const auto isKnown = [&known] (const juce::String& entry) {
        // A file counts as known only when a description names the same path, ignoring case.
        for (const auto& description : known)
            if (description.fileOrIdentifier.equalsIgnoreCase (entry))
                return true;
        return false;
    };

    bool anyNew = false;
    for (const auto& entry : entries)
        anyNew = anyNew || ! isKnown (entry);

    if (! anyNew)
    {
        // Nothing is new, so the folder is marked and the next start can skip the search; an empty
        // fingerprint is never stored.
        if (fingerprint.isNotEmpty())
            storeBuiltInFingerprint (fingerprint);
        return;
    }

    appendScanLog ("Built-in plugins folder has " + juce::String (entries.size())
                   + " file(s); registering at startup...");
    const juce::WeakReference<PluginScanManager> manager (this);
    // Only new files are scanned. The callback is a static function holding a weak reference,
    // since the manager may be gone by the time the scan finishes.
    startScan (
        { folder.getFullPathName() },
        [manager, fingerprint] (ScanProgress progress) { onBuiltInScanFinished (manager, fingerprint, progress); },
        true);
}

// A check that could not scan (no plug-in format, no scanner process) has
// registered nothing: the folder stays unmarked, so the next start tries again.
void PluginScanManager::onBuiltInScanFinished (juce::WeakReference<PluginScanManager> manager,
                                               const juce::String& fingerprint, ScanProgress progress)
{
    if (progress.couldNotScan)
    {
        juce::Logger::writeToLog ("[WARN] Built-in scan could not run; the built-in plugins folder is checked again "
                                  "at the next start.");
        return;
    }
    if (progress.stoppedForLiveMode)
    {
        juce::Logger::writeToLog ("[WARN] Built-in scan stopped when Live Mode began; the built-in plugins folder is "
                                  "checked again at the next start.");
        return;
    }
    juce::Logger::writeToLog ("Built-in scan done: " + juce::String (progress.newPlugins)
                              + " new built-in plugin(s) added.");
    // The log lines above are written even if the manager is gone; only the stored mark needs it.
    if (auto* alive = manager.get())
        alive->storeBuiltInFingerprint (fingerprint);
}

void PluginScanManager::storeBuiltInFingerprint (const juce::String& fingerprint)
{
    if (settings == nullptr)
        return;
    settings->setValue (Keys::builtInFingerprint, fingerprint);
    // Written at once, so a crash before the next save still keeps the mark.
    SettingsFileWriter::saveIfNeeded (*settings);
}

//==============================================================================
// Probe crash recovery

juce::File PluginScanManager::getProbeDeadMansFile()
{
    return getLogsFolder().getChildFile ("probe-deadmansfile.txt");
}

// A dead-man file at start-up means the previous run died while it measured
// that plug-in in its own process. It goes off My list, and its file on the
// known list's blacklist, so that no later scan measures it in-process again.
void PluginScanManager::recoverFromProbeCrash()
{
    const auto deadMansFile = getProbeDeadMansFile();
    // An empty path means there is no place to look, so recovery is skipped.
    if (deadMansFile.getFullPathName().isEmpty())
        return;
    // A plug-in key, never large; anything else in its place stays unread.
    const auto stored = StoredText::readFile (deadMansFile, "probe dead-man file", 65536);
    // A missing or unreadable file returns here, without deleting the file or saving.
    if (! stored)
        return;

    // The key is trimmed before use.
    const auto key = stored->trim();
    if (key.isNotEmpty())
    {
        appendScanLog ("RECOVERY: previous run crashed while probing '" + key + "' - auto-excluding it");
        {
            std::lock_guard<std::mutex> lock (recordsMutex);
            // The key is excluded directly, so the plug-in stays off My list even if the known
            // list has no description for it.
            excluded.insert (key.toStdString());
        }

        for (const auto& description : knownList.getTypes())
        {
            // Every known description with the same key has its file blacklisted, not only the
            // first one.
            if (getPluginKey (description) == key)
            {
                addToBlacklist (description.fileOrIdentifier);
                appendScanLog ("RECOVERY: blacklisted its file, it will not be probed in-process again: "
                               + description.fileOrIdentifier);
            }
        }
    }

    // The file is deleted even when it held an empty key, so each dead-man file is handled only
    // once.
    deadMansFile.deleteFile();
    saveSettings();
}

//==============================================================================
// File-cache warm-up

void PluginScanManager::startFileCacheWarmUp()
{
    juce::StringArray paths;
    std::unordered_set<std::string> listed;
    // Excluded and user-blacklisted plug-ins are left out. Each file is listed once, in
    // newest-first order.
    for (const auto& description : getUserListTypes())
        if (description.fileOrIdentifier.isNotEmpty() && listed.insert (description.fileOrIdentifier.toStdString()).second)
            paths.add (description.fileOrIdentifier);
    warmUp.start (paths);
}
} // namespace zq
