#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zq
{
// The one catalogue of VST3 plug-ins: the framework's known-plug-in list
// (descriptions found by scanning plus a blacklist of files that failed) and,
// beside it, four per-plug-in records keyed by the plug-in key: measured
// latency, time bypass, exclusion from the user's list and the user blacklist
// with a reason. Everything lives in the user settings file.
//
// The known plug-ins fall into three sets:
//   My list    - neither excluded nor user-blacklisted (the picker offers these)
//   catalogue  - excluded and not user-blacklisted
//   blacklist  - user-blacklisted, with a reason; never loaded
//
// Threads: the message thread, the scan thread, the scan pool's threads and
// pre-flight jobs all come in. The records have one mutex; the known list's
// descriptions are guarded by the framework's own list lock, but its file
// blacklist is not, so every blacklist operation and every XML conversion of
// the list goes through this class under catalogueMutex.
class PluginScanManager
{
public:
    // settings may be null: the catalogue then works on memory alone.
    PluginScanManager (juce::AudioPluginFormatManager& formatManager, juce::PropertiesFile* settings);
    ~PluginScanManager();

    // Puts off the saves of setExcluded and the user-blacklist setters until
    // the last open batch ends; that one saves once, when anything asked.
    class ScopedSaveBatch
    {
    public:
        explicit ScopedSaveBatch (PluginScanManager& manager);
        ~ScopedSaveBatch();

    private:
        PluginScanManager* manager;
        JUCE_DECLARE_NON_COPYABLE (ScopedSaveBatch)
    };

    //==========================================================================
    // Catalogue

    // The descriptions (getTypes, getNumTypes, addType, removeType are safe
    // from any thread). Do not touch its file blacklist directly: use
    // addToBlacklist, getBlacklistedFiles and clearBlacklist.
    juce::KnownPluginList& getKnownPluginList() noexcept { return knownList; }

    // My list, as copies, in the known list's order.
    juce::Array<juce::PluginDescription> getUserListTypes() const;

    // Removes known descriptions whose file or folder is gone (or whose path
    // is empty); saves when it removed any. Their records stay.
    int removeMissingPlugins();

    // The known list's file blacklist (files that failed to scan, instruments,
    // crashed latency probes). Any thread.
    void addToBlacklist (const juce::String& fileOrIdentifier);
    juce::StringArray getBlacklistedFiles() const;
    int clearBlacklist(); // logs, saves, returns the number removed

    //==========================================================================
    // Per-plug-in records. Any thread.

    static juce::String getPluginKey (const juce::PluginDescription& description);

    int getLatencySamples (const juce::PluginDescription& description) const; // -1 when none
    void setLatencySamples (const juce::PluginDescription& description, int samples); // never saves

    double getTimeBypassSeconds (const juce::PluginDescription& description) const; // 0 when none
    void setTimeBypassSeconds (const juce::PluginDescription& description, double seconds); // saves at once

    bool isExcluded (const juce::PluginDescription& description) const;
    void setExcluded (const juce::PluginDescription& description, bool excluded);

    bool isUserBlacklisted (const juce::PluginDescription& description) const;
    juce::String getUserBlacklistReason (const juce::PluginDescription& description) const;
    void setUserBlacklistedWithReason (const juce::PluginDescription& description, bool blacklisted,
                                       const juce::String& reason);
    void setUserBlacklisted (const juce::PluginDescription& description, bool blacklisted);

    // Writes the known list and the four record tables and saves the file.
    void saveSettings();

    //==========================================================================
    // Switches

    void setLatencyProbeEnabled (bool enabled);
    bool isLatencyProbeEnabled() const noexcept { return latencyProbeEnabled.load(); }

    // The user's pre-flight switch; Live Mode holds the effective flag off.
    void setPreflightSubprocessEnabled (bool enabled);
    bool isPreflightSubprocessEnabled() const noexcept { return preflightSetting.load(); }
    bool isPreflightEffective() const noexcept { return preflightEffective.load(); }

    // Set by the audio engine on every Live/Config change; nothing is saved.
    void setLiveModeLock (bool locked);
    bool isLiveModeLocked() const noexcept { return liveModeLock.load(); }

    //==========================================================================
    // Pre-flight validation, message thread. onDone is called exactly once,
    // later, on the message thread; error is empty when ok is true.

    using PreflightCallback = std::function<void (bool ok, const juce::String& error)>;
    void requestPreflight (const juce::PluginDescription& description, PreflightCallback onDone);

    // Remembers that the plug-in was loaded in this run (it passed).
    void markValidatedThisSession (const juce::PluginDescription& description);

    //==========================================================================
    // Paths

    static juce::StringArray getDefaultSearchPaths();
    static juce::File getBuiltInPluginsFolder();
    static bool isInBuiltInFolder (const juce::PluginDescription& description);

    // The folders the diagnostics report lists (scans do not use it).
    juce::StringArray getSearchPaths() const;

    // Every "*.vst3" entry below the folders, files and folders alike, so a
    // bundle and the module file inside it both appear.
    static juce::StringArray findPluginFiles (const juce::StringArray& folders);

    //==========================================================================
    // Scan log and status. Any thread.

    void appendScanLog (const juce::String& line);
    juce::StringArray getScanLog() const;
    void setCurrentScanItem (const juce::String& item);
    juce::String getCurrentScanItem() const;
    int getPhase() const noexcept { return phase.load (std::memory_order_relaxed); }
    float getProgress() const noexcept { return progress.load (std::memory_order_relaxed); }
    void dumpDiagnostics();
    bool isScanning() const noexcept { return scannerThread != nullptr; }

    static constexpr int maxScanLogLines = 1000;

private:
    void loadSettings();
    void loadKnownList();
    void addKnownListEntries (const juce::XmlElement& root);
    void loadRecords();
    void saveNowOrWhenBatchEnds();
    void waitForPreflightJobs();

    using Key = std::string;
    static Key keyOf (const juce::PluginDescription& description);

    juce::AudioPluginFormatManager& formatManager;
    juce::PropertiesFile* settings = nullptr;

    // Guards the known list's file blacklist and its XML conversions; taken
    // alone, never together with recordsMutex.
    mutable std::mutex catalogueMutex;
    juce::KnownPluginList knownList;

    // The running scan (its thread class comes with the scan run); null
    // while no scan runs.
    std::unique_ptr<juce::Thread> scannerThread;

    mutable std::mutex recordsMutex;
    std::unordered_map<Key, int> latencies;
    std::unordered_map<Key, double> timeBypass;
    std::unordered_set<Key> excluded;
    std::unordered_map<Key, juce::String> userBlacklist;

    std::atomic<bool> latencyProbeEnabled { false };

    mutable std::mutex logMutex;
    juce::StringArray scanLog;

    std::atomic<int> phase { 0 };        // 0 idle, 1 scanning files, 2 measuring latencies
    std::atomic<float> progress { 0.0f }; // 0..1 within the phase

    mutable std::mutex statusMutex;
    juce::String currentScanItem;

    // Serialises whole saves, so that two threads saving at once cannot leave
    // the older catalogue as the last one written.
    std::mutex saveMutex;
    std::atomic<int> batchDepth { 0 };
    std::atomic<bool> savePending { false };

    std::atomic<int> activePreflightJobs { 0 };
    std::thread warmUpThread;
    std::atomic<bool> stopWarmUp { false };

    std::mutex validatedMutex;
    std::unordered_set<Key> validatedThisSession;

    std::atomic<bool> preflightEffective { false };
    std::atomic<bool> preflightSetting { false };
    std::atomic<bool> liveModeLock { false };

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanManager)
    JUCE_DECLARE_NON_COPYABLE (PluginScanManager)
};
} // namespace zq
