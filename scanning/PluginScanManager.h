#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "scanning/FileCacheWarmUp.h"
#include "scanning/KnownPlugins.h"
#include "scanning/ParallelSubprocessScanPool.h"
#include "scanning/PreflightValidator.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace zq
{
class ScannerThread;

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
// Threads: the message thread, the scan thread and the scan pool's threads
// all come in (pre-flight jobs stay inside the validator). The records have one mutex; the known list's
// descriptions are guarded by the framework's own list lock, but its file
// blacklist is not, so every blacklist operation and every XML conversion of
// the list goes through this class under catalogueMutex.
class PluginScanManager
{
public:
    // settings may be null: the catalogue then works on memory alone.
    // Construction also recovers from a latency probe that killed the
    // previous run and registers new plug-ins of the built-in folder (which
    // starts a scan of that folder's new files).
    PluginScanManager (juce::AudioPluginFormatManager& formatManager, juce::PropertiesFile* settings);

    // Stops a running scan (its thread ends before anything it uses goes),
    // stops the file-cache warm-up, waits for pre-flight jobs and saves.
    ~PluginScanManager();

    // What one scan did, handed to the caller's completion.
    struct ScanProgress
    {
        int knownTotal = 0;        // known descriptions when the scan ended
        int newPlugins = 0;        // knownTotal minus those known at its start, never below 0
        int failedScans = 0;       // files that failed in the file scan
        int latenciesMeasured = 0; // plug-ins whose latency was measured
        int latencyFailures = 0;   // plug-ins whose measurement failed
        bool couldNotScan = false; // no plug-in format, or no scanner process could be started
        bool stoppedForLiveMode = false; // Live Mode began while it ran: it ended early
    };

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
    KnownPlugins& getKnownPluginList() noexcept { return knownList; }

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
    void setPreflightSubprocessEnabled (bool enabled) { preflight.setEnabled (enabled); }
    bool isPreflightSubprocessEnabled() const noexcept { return preflight.isEnabled(); }
    bool isPreflightEffective() const noexcept { return preflight.isEffective(); }

    // Set by the audio engine on every Live/Config change, before the new
    // mode is announced; nothing is saved. Locking stops a running scan: from
    // the moment this returns nothing it finds reaches the catalogue, and its
    // completion reports stoppedForLiveMode. Message thread.
    void setLiveModeLock (bool locked);
    bool isLiveModeLocked() const noexcept { return preflight.isLiveModeLocked(); }

    //==========================================================================
    // Pre-flight validation: handed on to the validator (see PreflightValidator).

    using PreflightCallback = PreflightValidator::Callback;
    using FileSignature = PreflightValidator::FileSignature;
    using PreflightTimeouts = PreflightValidator::Timeouts;

    void requestPreflight (const juce::PluginDescription& description, PreflightCallback onDone)
    {
        preflight.requestPreflight (description, std::move (onDone));
    }
    void markValidatedThisSession (const juce::PluginDescription& description)
    {
        preflight.markValidatedThisSession (description);
    }
    static FileSignature getFileSignature (const juce::PluginDescription& description)
    {
        return PreflightValidator::getFileSignature (description);
    }
    void savePreflightCache() { preflight.saveCache(); }
    int getActivePreflightJobs() const noexcept { return preflight.getActiveJobs(); }
    static void setPreflightTimeouts (PreflightTimeouts timeouts) { PreflightValidator::setTimeouts (timeouts); }
    static PreflightTimeouts getPreflightTimeouts() { return PreflightValidator::getTimeouts(); }

    //==========================================================================
    // Paths

    // ~/.vst3 followed by the system's VST3 folders.
    static juce::StringArray getDefaultSearchPaths();

    // The system's VST3 folders, /usr/lib/vst3 and /usr/local/lib/vst3.
    // Test and packaging seam: when the environment variable below is set,
    // its colon-separated absolute folders stand in for them (set but empty:
    // none), so a test sees only the plug-ins it set up and a package can
    // name the folders its distribution uses. Only whoever starts the program
    // sets it; nothing in the settings, sessions or windows can.
    static constexpr const char* systemFoldersVariable = "ZQ_VST3_SYSTEM_FOLDERS";
    static juce::StringArray getSystemSearchPaths();
    static juce::File getBuiltInPluginsFolder();
    static bool isInBuiltInFolder (const juce::PluginDescription& description);

    // The folders the diagnostics report lists (scans do not use it).
    juce::StringArray getSearchPaths() const;

    // Every "*.vst3" entry below the folders, files and folders alike, so a
    // bundle and the module file inside it both appear.
    static juce::StringArray findPluginFiles (const juce::StringArray& folders);

    // A path from a description or a setting as a file. Paths that are not
    // absolute name nothing we could find again, and the framework would
    // resolve them against whatever the working folder happens to be.
    static juce::File fileForPath (const juce::String& path);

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

    // What the last scan that ended did (all zero before the first one).
    // Lets a view that did not start the scan report its end. Message thread.
    ScanProgress getLastScanProgress() const noexcept { return lastScanProgress; }

    static constexpr int maxScanLogLines = 1000;
    // How long shutdown waits for a running scan before it says so in the
    // log; it then keeps waiting, the thread is never killed.
    static constexpr int scannerStopWaitMs = 30000;

    //==========================================================================
    // Scanning. Message thread.

    // Scans the folders on a thread of its own: the files in scanner child
    // processes, then (when the latency probe is on) the latencies of the
    // plug-ins that have none yet. onFinished, when set, is called once on
    // the message thread when the scan has ended. Only one scan runs at a
    // time: a call while one runs is dropped and its onFinished never called.
    void startScan (const juce::StringArray& paths, std::function<void (ScanProgress)> onFinished, bool onlyNew);

    // Called on the message thread after every scan, before the caller's
    // onFinished: what the scan found may be what the rack was missing.
    std::function<void()> onAnyScanFinished;

    // Removes instruments and plug-ins of other hosts' folders from the known
    // list and blacklists their files; returns their number.
    int cleanUpKnownList();

    // One line per "*.vst3" entry directly inside the built-in folder:
    // name|size|last-write-ms, sorted ignoring case; empty without entries.
    static juce::String computeBuiltInFolderFingerprint();

    // "probe-deadmansfile.txt" in the logs folder: names the plug-in whose
    // latency is being measured in this process.
    static juce::File getProbeDeadMansFile();

    // Reads every file of My list once on a thread of its own, 4 s after the
    // call, so that they are in the file cache before the user loads them.
    // Runs at most once per manager.
    void startFileCacheWarmUp();

    static constexpr const char* scannerThreadName = "ZQCorvane PluginScanner";

    // How long one file may keep its scanner child busy before the child is
    // ended and the file counts as failed. Test seam: the default is what
    // the program uses.
    static void setScanFileTimeoutMs (int timeoutMs);
    static int getScanFileTimeoutMs();

private:
    // The scan thread writes the scan status and asks about the file blacklist.
    friend class ScannerThread;

    void finishScan (ScanProgress progress);
    void stopScannerThreadPatiently();
    void recoverFromProbeCrash();
    void registerNewBuiltInPlugins();
    static void onBuiltInScanFinished (juce::WeakReference<PluginScanManager> manager,
                                       const juce::String& fingerprint, ScanProgress progress);
    void storeBuiltInFingerprint (const juce::String& fingerprint);
    bool isFileBlacklisted (const juce::String& fileOrIdentifier) const;

    void loadSettings();
    void loadKnownList();
    void addKnownListEntries (const juce::XmlElement& root);
    void loadRecords();
    void saveNowOrWhenBatchEnds();

    using Key = std::string;
    static Key keyOf (const juce::PluginDescription& description);

    juce::AudioPluginFormatManager& formatManager;
    juce::PropertiesFile* settings = nullptr;

    // Guards the known list's file blacklist and its XML conversions; taken
    // alone, never together with recordsMutex.
    mutable std::mutex catalogueMutex;
    KnownPlugins knownList;

    // The running scan; null while no scan runs. Its caller's completion
    // waits beside it until the scan has ended.
    std::unique_ptr<ScannerThread> scannerThread;
    std::function<void (ScanProgress)> scanFinishedCallback;
    ScanProgress lastScanProgress;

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

    // Destroyed before the known list it asks about: its destruction waits
    // for running jobs and saves its cache.
    PreflightValidator preflight;

    FileCacheWarmUp warmUp;

    JUCE_DECLARE_WEAK_REFERENCEABLE (PluginScanManager)
    JUCE_DECLARE_NON_COPYABLE (PluginScanManager)
};
} // namespace zq
