/*
 * Finds .vst3 entries in the search folders and runs plug-in scans on a background thread.
 * startScan creates a ScannerThread. Its run scans the files in parallel child processes, may then
 * probe latencies in this process, builds a summary and posts it to the message thread, where
 * finishScan destroys the thread, saves settings and calls the callbacks. The scan log (under
 * logMutex) and the current item (under statusMutex) are written by the scan thread and read from
 * other threads, and phase and progress are set as the work moves on. Only one scan runs at a
 * time, and the built-in folder next to the executable is rescanned only when its fingerprint
 * changes.
 */
#include "scanning/PluginScanManager.h"

#include "services/LogText.h"
#include "platform/FaultTrap.h"
#include "scanning/PluginScanManagerShared.h"
#include "scanning/ScanResultRecorder.h"

#include <cstdlib>
#include <stdexcept>

namespace zq
{
namespace
{
namespace Keys = PluginScanManagerShared::Keys;

// Cuts after whichever separator comes last, '/' or '\\'. With neither, cut is 0 and the whole
// path is returned: "/x/y.vst3" gives "y.vst3", "y.vst3" stays "y.vst3", and a path ending in a
// separator gives an empty string.
juce::String lastPathComponent (const juce::String& path)
{
    const auto cut = juce::jmax (path.lastIndexOfChar ('/'), path.lastIndexOfChar ('\\'));
    return path.substring (cut + 1);
}

// One value for the whole process, atomic because a setter on any thread may race with the scan
// thread reading it when a pool is built.
std::atomic<int> scanFileTimeoutMs { ParallelSubprocessScanPool::defaultPerFileTimeoutMs };
} // namespace

void PluginScanManager::setScanFileTimeoutMs (int timeoutMs)
{
    // No range check here; the value is handed unchanged to each later pool through
    // setPerFileTimeoutMs.
    scanFileTimeoutMs = timeoutMs;
}

int PluginScanManager::getScanFileTimeoutMs()
{
    return scanFileTimeoutMs.load();
}

//==============================================================================
// Paths

juce::File PluginScanManager::fileForPath (const juce::String& path)
{
    // Empty or relative paths give a default File, which callers compare against juce::File() to
    // reject the entry.
    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};
    return juce::File (path);
}

juce::StringArray PluginScanManager::getDefaultSearchPaths()
{
    // The user's own .vst3 folder comes first, then the system folders.
    juce::StringArray paths { juce::File ("~/.vst3").getFullPathName() };
    paths.addArray (getSystemSearchPaths());
    return paths;
}

juce::StringArray PluginScanManager::getSystemSearchPaths()
{
    // When the variable is set it replaces both default folders entirely:
    // "/opt/vst3:plugins:/usr/lib/vst3" yields "/opt/vst3" and "/usr/lib/vst3", and a set but
    // empty variable yields no system folders.
    const char* replacement = std::getenv (systemFoldersVariable);
    if (replacement == nullptr)
        return { "/usr/lib/vst3", "/usr/local/lib/vst3" };

    // Only whole absolute folders count: a relative entry would depend on the
    // folder the program was started from.
    juce::StringArray paths;
    for (const auto& entry : juce::StringArray::fromTokens (replacement, ":", {}))
        if (entry.startsWithChar ('/'))
            paths.add (juce::File (entry).getFullPathName());
    return paths;
}

juce::File PluginScanManager::getBuiltInPluginsFolder()
{
    // The built-in folder is "Plugins" beside the running executable, so its location moves with
    // the install.
    return juce::File::getSpecialLocation (juce::File::currentExecutableFile)
        .getParentDirectory()
        .getChildFile ("Plugins");
}

bool PluginScanManager::isInBuiltInFolder (const juce::PluginDescription& description)
{
    const auto folder = getBuiltInPluginsFolder();
    // With no usable folder nothing counts as built-in.
    if (folder.getFullPathName().isEmpty() || ! folder.exists())
        return false;

    const auto file = fileForPath (description.fileOrIdentifier);
    if (file == juce::File())
        return false;
    // isAChildOf matches at any depth; the equality case covers a description whose path is the
    // folder itself.
    return file.isAChildOf (folder) || file.getFullPathName().equalsIgnoreCase (folder.getFullPathName());
}

// Order matters: the built-in folder, when present, is always first, and it is never added twice.
juce::StringArray PluginScanManager::getSearchPaths() const
{
    juce::StringArray paths;
    const auto builtIn = getBuiltInPluginsFolder();
    const auto builtInPath = builtIn.getFullPathName();
    if (builtIn.isDirectory())
        paths.add (builtInPath);

    // Without a settings object the configured list is treated as empty and the defaults are used.
    const auto configured = settings != nullptr ? settings->getValue (Keys::searchPaths) : juce::String();
    if (configured.isNotEmpty())
    {
        // Each line is one folder; blank and relative lines are dropped by fileForPath, and
        // duplicate lines are kept.
        for (auto line : juce::StringArray::fromLines (configured))
        {
            line = line.trim();
            const auto folder = fileForPath (line);
            if (folder != juce::File() && ! folder.getFullPathName().equalsIgnoreCase (builtInPath))
                paths.add (folder.getFullPathName());
        }
        // paths already holds the built-in folder when it exists, so a configured list whose lines
        // are all rejected still returns here with only that folder, and the defaults are not
        // added.
        if (! paths.isEmpty())
            return paths;
    }

    // The defaults are reached only when no configured path was accepted and there is no built-in
    // folder, or when nothing is configured at all.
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
    // Each line goes to the global logger as well as to the in-memory list that getScanLog hands
    // out.
    juce::Logger::writeToLog (safeLine);

    std::lock_guard<std::mutex> lock (logMutex);
    scanLog.add (safeLine);
    // Only the newest maxScanLogLines lines are kept: one line over the limit removes range (0,
    // 1), the oldest line.
    if (scanLog.size() > maxScanLogLines)
        scanLog.removeRange (0, scanLog.size() - maxScanLogLines);
}

juce::StringArray PluginScanManager::getScanLog() const
{
    std::lock_guard<std::mutex> lock (logMutex);
    // Returns a copy taken under the lock, so a reader on another thread never sees the list
    // mid-change.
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

// Writes the search paths, the entries on disk, the blacklist, the known types and a per-entry
// verdict into the scan log; it changes no state apart from the log.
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
        // The blacklist match is exact and case-sensitive, so the same path written with another
        // case falls through to the type check.
        if (blacklist.contains (entry))
        {
            status = "BLACKLISTED";
        }
        else
        {
            int registered = 0;
            for (const auto& type : types)
            {
                // A type counts for an entry if its path equals the entry ignoring case or its
                // file name occurs in the entry. A type whose file name is empty counts for every
                // entry.
                const auto fileName = lastPathComponent (type.fileOrIdentifier);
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
    // A second call during a scan is ignored, and its onFinished is never called.
    if (scannerThread != nullptr)
        return;

    // Only the first registered format is scanned. Without one, the caller still gets a result,
    // marked couldNotScan, so it can tell "nothing registered" apart from "nothing new".
    auto* format = formatManager.getNumFormats() > 0 ? formatManager.getFormat (0) : nullptr;
    if (format == nullptr)
    {
        if (onFinished)
        {
            ScanProgress nothingScanned;
            nothingScanned.knownTotal = knownList.getNumTypes();
            nothingScanned.couldNotScan = true;
            onFinished (nothingScanned);
        }
        return;
    }

    // Instruments and other hosts' plug-ins are removed and blacklisted on the calling thread
    // before the scan thread starts.
    cleanUpKnownList();
    {
        std::lock_guard<std::mutex> lock (logMutex);
        // The log is cleared so that it shows only this scan.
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

    // The thread records the known-type count now; newPlugins in the summary is measured against
    // it.
    scannerThread = std::make_unique<ScannerThread> (*this, format, paths, std::move (completion), onlyNew);
    scannerThread->startThread();
}

void PluginScanManager::finishScan (ScanProgress progress)
{
    // Resetting first also lets a callback below start a new scan, because scannerThread is null
    // again.
    scannerThread.reset(); // waits until the thread has left run
    lastScanProgress = progress;
    saveSettings();

    // The callback is taken out and the member cleared before anything is called, so a callback
    // that starts another scan can store its own callback without it being wiped here.
    auto onFinished = std::move (scanFinishedCallback);
    scanFinishedCallback = nullptr;
    // The general listener runs before the caller's own callback.
    if (onAnyScanFinished)
        onAnyScanFinished();
    if (onFinished)
        onFinished (progress);
}

// Returns how many types were removed. A type's file is also blacklisted, so later scans skip it;
// being an instrument is checked before the folder patterns.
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
        if (description.isInstrument)
        {
            reason = "VSTi";
        }
        else
        {
            for (const auto* pattern : otherHostPatterns)
            {
                // Containment ignores case and both separator styles are listed: a type in
                // "/home/u/.vst3/Steinberg/X.vst3" matches "/Steinberg/". The patterns without a
                // trailing separator match any folder or file name that begins with that word.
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
        addToBlacklist (description.fileOrIdentifier);
        ++removed;
    }

    if (removed > 0)
        appendScanLog ("  cleanup removed " + juce::String (removed) + " plugin(s)");
    return removed;
}

// Exact string match against the known list's blacklist, read under catalogueMutex so it can run
// on the scan thread.
bool PluginScanManager::isFileBlacklisted (const juce::String& fileOrIdentifier) const
{
    std::lock_guard<std::mutex> lock (catalogueMutex);
    return knownList.getBlacklistedFiles().contains (fileOrIdentifier);
}

// Turns a fault code into a C++ exception that the latency probe can catch as an error text: code
// 0x1F becomes "SEH 0x0000001F".
void PluginScanManager::translateScannerException (std::uint32_t code)
{
    throw std::runtime_error (("SEH 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase().paddedLeft ('0', 8))
                                  .toStdString());
}

//==============================================================================
// Built-in plug-ins folder

juce::String PluginScanManager::computeBuiltInFolderFingerprint()
{
    // One line per top-level .vst3 entry, name|size|modified ms, sorted so the order on disk does
    // not matter. Adding, removing, resizing or touching an entry changes the result, and it is
    // empty when the folder is missing or has no entries.
    const auto folder = getBuiltInPluginsFolder();
    if (! folder.isDirectory())
        return {};

    juce::StringArray lines;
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
    // An unchanged, non-empty fingerprint skips every disk search at start-up.
    if (fingerprint.isNotEmpty() && fingerprint == stored)
        return;

    const auto entries = findPluginFiles ({ folder.getFullPathName() });
    const auto known = knownList.getTypes();
    // A type counts as known only when its path equals the entry ignoring case.
    const auto isKnown = [&known] (const juce::String& entry) {
        for (const auto& description : known)
            if (description.fileOrIdentifier.equalsIgnoreCase (entry))
                return true;
        return false;
    };

    bool anyNew = false;
    for (const auto& entry : entries)
        anyNew = anyNew || ! isKnown (entry);

    // When every entry is already known no scan is started, and the current state is marked as
    // seen.
    if (! anyNew)
    {
        if (fingerprint.isNotEmpty())
            storeBuiltInFingerprint (fingerprint);
        return;
    }

    appendScanLog ("Built-in plugins folder has " + juce::String (entries.size())
                   + " file(s); registering at startup...");
    const juce::WeakReference<PluginScanManager> manager (this);
    // A new-only scan of the built-in folder alone; the fingerprint captured here is stored only
    // once that scan reports it could run.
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
    juce::Logger::writeToLog ("Built-in scan done: " + juce::String (progress.newPlugins)
                              + " new built-in plugin(s) added.");
    // The manager may have been destroyed before the scan finished; then nothing is stored.
    if (auto* alive = manager.get())
        alive->storeBuiltInFingerprint (fingerprint);
}

void PluginScanManager::storeBuiltInFingerprint (const juce::String& fingerprint)
{
    // Without settings nothing is stored, so each start checks the folder again.
    if (settings == nullptr)
        return;
    settings->setValue (Keys::builtInFingerprint, fingerprint);
    settings->saveIfNeeded();
}

//==============================================================================
// The scan thread

namespace
{
// Once per thread: the fault handlers and this thread's alternate signal
// stack, so that even a stack overflow here reaches the crash report.
void prepareScanThreadForFaults()
{
    // thread_local so that each OS thread is prepared once, even if run is entered again on the
    // same thread.
    thread_local bool prepared = false;
    if (prepared)
        return;
    FaultTrap::prepareThisThread();
    prepared = true;
}

} // namespace

PluginScanManager::ScannerThread::ScannerThread (PluginScanManager& scanOwner, juce::AudioPluginFormat* scanFormat,
                                                 const juce::StringArray& paths,
                                                 std::function<void (ScanProgress)> onDone, bool newOnly)
    : juce::Thread (scannerThreadName),
      owner (scanOwner),
      format (scanFormat),
      searchPaths (paths),
      completion (std::move (onDone)),
      onlyNew (newOnly),
      knownAtStart (scanOwner.knownList.getNumTypes())
{
}

PluginScanManager::ScannerThread::~ScannerThread()
{
    // -1 waits with no timeout, so destroying the thread blocks until run has seen
    // threadShouldExit and returned.
    stopThread (-1);
}

void PluginScanManager::ScannerThread::run()
{
    prepareScanThreadForFaults();

    ScanProgress result;
    {
        // Every exclusion and blacklist entry of the scan reaches the
        // settings file once, when the batch closes.
        ScopedSaveBatch batch (owner);

        // An exception from either phase only ends the work early: the summary and the completion
        // below still happen, so finishScan always runs.
        try
        {
            scanFiles();

            // A stop request skips phase 2 without a log line; the "skipped" lines appear only
            // when probing is switched off.
            if (! threadShouldExit() && owner.isLatencyProbeEnabled())
            {
                measureLatencies();
            }
            else if (! owner.isLatencyProbeEnabled())
            {
                owner.appendScanLog ("=== Phase 2 skipped (latency probe disabled) ===");
                owner.appendScanLog ("  Latencies will be measured live when each plugin is loaded.");
            }
        }
        catch (const std::exception& e)
        {
            owner.appendScanLog ("  [ERROR] scan ended early: " + juce::String::fromUTF8 (e.what()));
        }
        catch (...)
        {
            owner.appendScanLog ("  [ERROR] scan ended early (unknown exception)");
        }

        result = summarise();

        // The completion deletes this thread object on the message thread,
        // after run has returned.
        juce::MessageManager::callAsync ([done = completion, result] {
            if (done)
                done (result);
        });
    }
}

void PluginScanManager::ScannerThread::scanFiles()
{
    // Phase 1 is the file scan; summarise sets phase back to 0 when the run ends.
    owner.phase = 1;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    owner.appendScanLog (onlyNew ? "=== Phase 1: scanning (NEW ONLY, parallel) ==="
                                 : "=== Phase 1: scanning (parallel) ===");
    for (const auto& path : searchPaths)
        owner.appendScanLog ("  Search path: " + path);

    const auto files = findPluginFiles (searchPaths);
    owner.appendScanLog ("  Files on disk: " + juce::String (files.size()));

    const auto toScan = filesToScan (files);
    // The worker count comes from the core count reported by the platform, passed to the pool
    // unchanged.
    const int workers = ParallelSubprocessScanPool::workerCountForConcurrency (std::thread::hardware_concurrency());
    // The pre-blacklisted count is always written as 0.
    owner.appendScanLog ("  " + juce::String (toScan.size()) + " files to scan (" + juce::String (0)
                         + " pre-blacklisted), " + juce::String (workers) + " parallel workers");

    // Created even when nothing is scanned, because the phase-1 line below and summarise read its
    // counts.
    recorder = std::make_unique<ScanResultRecorder> (owner, ScanResultRecorder::keysOfKnownTypes (owner));

    // No child process is started when there is nothing to scan; the pool's
    // children end with it, before any plug-in is measured in this process.
    if (! toScan.isEmpty() && ! threadShouldExit())
    {
        ParallelSubprocessScanPool pool (workers);
        pool.setPerFileTimeoutMs (getScanFileTimeoutMs());
        pool.setLogSink ([this] (const juce::String& line) { owner.appendScanLog (line); });
        // The pool reports whether the scanner process could be started at all; that becomes
        // couldNotScan in the summary.
        scannerUnavailable = pool.run (
            format->getName(), toScan, [this] (const ParallelSubprocessScanPool::Result& r) { handlePoolResult (r); },
            [this] { return shouldPoolStop(); },
            [this] (int done, int total, const juce::String& file) { onPoolProgress (done, total, file); })
                                 .scannerUnavailable;
    }

    owner.progress = 1.0f;
    owner.appendScanLog ("  Phase 1 done: " + juce::String (recorder->getOkCount()) + " ok, "
                         + juce::String (recorder->getFailedCount()) + " failed, "
                         + juce::String (recorder->getInstrumentsSkippedCount()) + " VSTi skipped");
}

juce::StringArray PluginScanManager::ScannerThread::filesToScan (const juce::StringArray& files)
{
    // A full scan passes every file on disk to the pool again.
    if (! onlyNew)
        return files;

    // Paths of known types and blacklisted files are compared exactly and case-sensitively; any
    // file not in this set is scanned.
    std::unordered_set<std::string> known;
    for (const auto& description : owner.knownList.getTypes())
        known.insert (description.fileOrIdentifier.toStdString());
    for (const auto& file : owner.getBlacklistedFiles())
        known.insert (file.toStdString());
    owner.appendScanLog ("  " + juce::String ((int) known.size()) + " entries already known (will be skipped)");

    juce::StringArray toScan;
    for (const auto& file : files)
        if (known.count (file.toStdString()) == 0)
            toScan.add (file);
    return toScan;
}

void PluginScanManager::ScannerThread::handlePoolResult (const ParallelSubprocessScanPool::Result& result)
{
    // Each pool result goes to the recorder, whose ok, failed and skipped counts feed the phase-1
    // line and summarise.
    recorder->record (result);
}

void PluginScanManager::ScannerThread::onPoolProgress (int done, int total, const juce::String& file)
{
    owner.setCurrentScanItem (file);
    // A total of 0 would divide by zero, so progress stays at 0 then.
    owner.progress = total < 1 ? 0.0f : (float) done / (float) total;
}

bool PluginScanManager::ScannerThread::shouldPoolStop()
{
    // The pool polls this, so a stopThread from the destructor also ends the child-process scan.
    return threadShouldExit();
}

PluginScanManager::ScanProgress PluginScanManager::ScannerThread::summarise()
{
    ScanProgress result;
    result.knownTotal = owner.knownList.getNumTypes();
    // Clamped at 0 because the list can shrink during a run: 10 types at start and 13 at the end
    // give 3, and 8 at the end gives 0.
    result.newPlugins = juce::jmax (0, result.knownTotal - knownAtStart);
    // The recorder is null when scanFiles threw before creating it; then no failures are reported.
    result.failedScans = recorder != nullptr ? recorder->getFailedCount() : 0;
    result.latenciesMeasured = counts.measured;
    result.latencyFailures = counts.measurementFailures;
    result.couldNotScan = scannerUnavailable;

    owner.appendScanLog ("=== Done: " + juce::String (result.knownTotal) + " known (" + juce::String (result.newPlugins)
                         + " new, " + juce::String (result.failedScans) + " failed scan), latencies: "
                         + juce::String (result.latenciesMeasured) + " ok, " + juce::String (result.latencyFailures)
                         + " failed ===");
    // Phase 0 marks the manager idle for anyone polling phase and progress.
    owner.phase = 0;
    owner.setCurrentScanItem ({});
    return result;
}
} // namespace zq
