/*
 * Runs a plug-in scan on its own thread in two phases inside one settings save batch. Phase 1
 * finds the plug-in files and scans them in parallel child processes. Each result passes through a
 * ScanResultRecorder. Phase 2, when the latency probe is enabled, loads each chosen plug-in in
 * this process, with a dead-man file naming it. It records each latency, or -1 when a probe fails.
 * recordingMutex and stoppedForLiveMode make sure that nothing is recorded once stopForLiveMode
 * has returned, except crash reports. The summary is logged and handed to the completion on the
 * message thread.
 */
#include "scanning/ScannerThread.h"

#include "platform/FaultTrap.h"
#include "scanning/InProcessLatencyProbe.h"
#include "scanning/ScanResultRecorder.h"
#include "services/StoredFileWriter.h"

#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>

namespace zq
{
namespace
{
constexpr int highLatencyWarningSamples = 2400; // 50 ms at 48 kHz

// Once per thread: the fault handlers and this thread's alternate signal
// stack, so that even a stack overflow here reaches the crash report.
void prepareScanThreadForFaults()
{
    // thread_local: each thread that runs a scan prepares itself once, and later runs on the same
    // thread skip the work.
    thread_local bool prepared = false;
    if (prepared)
        return;
    FaultTrap::prepareThisThread();
    prepared = true;
}

// The fault translator: a processor fault inside a latency measurement
// becomes a std::runtime_error "SEH 0x<code>".
[[noreturn]] void translateScannerException (std::uint32_t code)
{
    // The code is written as eight upper-case hex digits: 0x1a becomes "SEH 0x0000001A".
    throw std::runtime_error (("SEH 0x" + juce::String::toHexString ((juce::int64) code).toUpperCase().paddedLeft ('0', 8))
                                  .toStdString());
}
} // namespace

// knownAtStart is counted when the object is built; summarise reports the growth from this count
// as newPlugins.
ScannerThread::ScannerThread (PluginScanManager& scanOwner, juce::AudioPluginFormatManager& formats,
                              juce::AudioPluginFormat* scanFormat, const juce::StringArray& paths,
                              std::function<void (ScanProgress)> onDone, bool newOnly)
    : juce::Thread (PluginScanManager::scannerThreadName),
      owner (scanOwner),
      formatManager (formats),
      format (scanFormat),
      searchPaths (paths),
      completion (std::move (onDone)),
      onlyNew (newOnly),
      knownAtStart (scanOwner.getKnownPluginList().getNumTypes())
{
}

ScannerThread::~ScannerThread()
{
    // A timeout of -1 waits without limit for run to return.
    stopThread (-1);
}

void ScannerThread::run()
{
    prepareScanThreadForFaults();

    ScanProgress result;
    {
        // Every exclusion and blacklist entry of the scan reaches the
        // settings file once, when the batch closes.
        PluginScanManager::ScopedSaveBatch batch (owner);

        try
        {
            scanFiles();

            // When stopped with the probe enabled, phase 2 is neither run nor logged as skipped.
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

        // Runs even after an exception, so the counts so far are reported and the phase is reset
        // to 0.
        result = summarise();

        // The completion deletes this thread object on the message thread,
        // after run has returned.
        juce::MessageManager::callAsync ([done = completion, result] {
            if (done)
                done (result);
        });
    }
}

void ScannerThread::scanFiles()
{
    owner.phase = 1;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    owner.appendScanLog (onlyNew ? "=== Phase 1: scanning (NEW ONLY, parallel) ==="
                                 : "=== Phase 1: scanning (parallel) ===");
    for (const auto& path : searchPaths)
        owner.appendScanLog ("  Search path: " + path);

    const auto files = PluginScanManager::findPluginFiles (searchPaths);
    owner.appendScanLog ("  Files on disk: " + juce::String (files.size()));

    const auto toScan = filesToScan (files);
    const int workers = ParallelSubprocessScanPool::workerCountForConcurrency (std::thread::hardware_concurrency());
    owner.appendScanLog ("  " + juce::String (toScan.size()) + " files to scan (" + juce::String (0)
                         + " pre-blacklisted), " + juce::String (workers) + " parallel workers");

    // The key snapshot is taken before any result is recorded, so types known before the scan keep
    // their exclusion state. The recorder exists even when nothing is scanned, because later code
    // reads its counts.
    recorder = std::make_unique<ScanResultRecorder> (owner, ScanResultRecorder::keysOfKnownTypes (owner));

    // No child process is started when there is nothing to scan; the pool's
    // children end with it, before any plug-in is measured in this process.
    if (! toScan.isEmpty() && ! threadShouldExit())
    {
        ParallelSubprocessScanPool pool (workers);
        pool.setPerFileTimeoutMs (PluginScanManager::getScanFileTimeoutMs());
        pool.setLogSink ([this] (const juce::String& line) { owner.appendScanLog (line); });
        // record serialises its own calls, so the pool may deliver results from its worker
        // threads.
        scannerUnavailable = pool.run (
            format->getName(), toScan, [this] (const ParallelSubprocessScanPool::Result& r) { handlePoolResult (r); },
            [this] { return shouldPoolStop(); },
            [this] (int done, int total, const juce::String& file) { onPoolProgress (done, total, file); })
                                 .scannerUnavailable;
    }

    // Set to 1 even when nothing was scanned or the scan stopped early.
    owner.progress = 1.0f;
    owner.appendScanLog ("  Phase 1 done: " + juce::String (recorder->getOkCount()) + " ok, "
                         + juce::String (recorder->getFailedCount()) + " failed, "
                         + juce::String (recorder->getInstrumentsSkippedCount()) + " VSTi skipped");
}

juce::StringArray ScannerThread::filesToScan (const juce::StringArray& files)
{
    if (! onlyNew)
        return files;

    // A file is known when any known type names it or it is blacklisted. The match is an exact
    // string comparison of paths.
    std::unordered_set<std::string> known;
    for (const auto& description : owner.getKnownPluginList().getTypes())
        known.insert (description.fileOrIdentifier.toStdString());
    for (const auto& file : owner.getBlacklistedFiles())
        known.insert (file.toStdString());
    // The set collapses duplicates, so a file holding several types counts once.
    owner.appendScanLog ("  " + juce::String ((int) known.size()) + " entries already known (will be skipped)");

    juce::StringArray toScan;
    for (const auto& file : files)
        if (known.count (file.toStdString()) == 0)
            toScan.add (file);
    return toScan;
}

void ScannerThread::handlePoolResult (const ParallelSubprocessScanPool::Result& result)
{
    // Once stopForLiveMode has run, pool results are dropped instead of reaching the catalogue.
    recordUnlessStopped ([&] { recorder->record (result); });
}

// True only on the first call. The flag is set under recordingMutex, so a record already running
// finishes first and none starts afterwards.
bool ScannerThread::stopForLiveMode()
{
    {
        const std::lock_guard<std::mutex> lock (recordingMutex);
        if (stoppedForLiveMode)
            return false;
        stoppedForLiveMode = true;
    }
    signalThreadShouldExit();
    return true;
}

bool ScannerThread::recordUnlessStopped (const std::function<void()>& record)
{
    const std::lock_guard<std::mutex> lock (recordingMutex);
    if (stoppedForLiveMode)
        return false;
    record();
    return true;
}

void ScannerThread::onPoolProgress (int done, int total, const juce::String& file)
{
    owner.setCurrentScanItem (file);
    // total < 1 avoids a division by zero; 3 done of 12 gives 0.25.
    owner.progress = total < 1 ? 0.0f : (float) done / (float) total;
}

bool ScannerThread::shouldPoolStop()
{
    return threadShouldExit();
}

ScannerThread::ScanProgress ScannerThread::summarise()
{
    ScanProgress result;
    result.knownTotal = owner.getKnownPluginList().getNumTypes();
    // jmax keeps the count at 0 if the known list shrank during the scan.
    result.newPlugins = juce::jmax (0, result.knownTotal - knownAtStart);
    result.failedScans = recorder != nullptr ? recorder->getFailedCount() : 0;
    result.latenciesMeasured = counts.measured;
    result.latencyFailures = counts.measurementFailures;
    result.couldNotScan = scannerUnavailable;
    {
        // Read under the mutex because stopForLiveMode may set it from another thread.
        const std::lock_guard<std::mutex> lock (recordingMutex);
        result.stoppedForLiveMode = stoppedForLiveMode;
    }

    owner.appendScanLog ("=== Done: " + juce::String (result.knownTotal) + " known (" + juce::String (result.newPlugins)
                         + " new, " + juce::String (result.failedScans) + " failed scan), latencies: "
                         + juce::String (result.latenciesMeasured) + " ok, " + juce::String (result.latencyFailures)
                         + " failed ===");
    owner.phase = 0;
    owner.setCurrentScanItem ({});
    return result;
}
//==============================================================================
// Phase 2: latencies

void ScannerThread::measureLatencies()
{
    owner.phase = 2;
    owner.progress = 0.0f;
    owner.setCurrentScanItem ({});

    // From here plug-in code runs in this process. What the file scan found
    // is written now, so that a plug-in that takes the process down loses
    // nothing and the next start can find the file it came from.
    owner.saveSettings();

    owner.appendScanLog ("=== Phase 2: probing latencies ===");
    const auto chosen = choosePluginsToProbe();
    owner.appendScanLog ("  " + juce::String (chosen.size()) + " plugin(s) need a latency probe");

    bool stopped = false;
    // Ends early when measureOne sets stopped or the thread is told to exit.
    for (int i = 0; i < chosen.size() && ! stopped && ! threadShouldExit(); ++i)
    {
        owner.setCurrentScanItem (chosen.getReference (i).name);
        // Progress is the share already done: item 3 of 4 shows 0.75.
        owner.progress = (float) i / (float) juce::jmax (1, chosen.size());
        measureOne (chosen.getReference (i), stopped);
    }

    owner.progress = 1.0f;
}

juce::Array<juce::PluginDescription> ScannerThread::choosePluginsToProbe()
{
    juce::Array<juce::PluginDescription> chosen;
    for (const auto& description : owner.getKnownPluginList().getTypes())
    {
        // Only types whose stored latency is negative are considered. A -1 recorded for a failed
        // probe makes the type a candidate again in a later scan.
        if (owner.getLatencySamples (description) >= 0)
            continue;

        // A case-insensitive substring test on the file path. Such types get 0 recorded without
        // being loaded, and the skip is logged only if that record was allowed.
        if (description.fileOrIdentifier.containsIgnoreCase ("WaveShell"))
        {
            if (recordUnlessStopped ([&] { owner.setLatencySamples (description, 0); }))
                owner.appendScanLog ("  skip probe '" + description.name + "' (WaveShell - measured live on load)");
            continue;
        }

        // A plug-in that crashed a probe (caught, or by killing the process)
        // has its file blacklisted; one the user blacklisted is never loaded.
        // Neither runs in this process again.
        if (owner.isUserBlacklisted (description))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (user blacklisted)");
            continue;
        }
        if (owner.isFileBlacklisted (description.fileOrIdentifier))
        {
            owner.appendScanLog ("  skip probe '" + description.name + "' (its file is on the failed-scan list)");
            continue;
        }

        chosen.add (description);
    }
    return chosen;
}

void ScannerThread::measureOne (const juce::PluginDescription& description, bool& stopped)
{
    // The dead-man file names the plug-in for as long as its code runs here:
    // if it takes the process down, the next start knows which one it was.
    const auto deadMansFile = PluginScanManager::getProbeDeadMansFile();
    deadMansFile.getParentDirectory().createDirectory();
    // The key is written before any plug-in code runs. If it cannot be written, this probe and
    // every later one in the run is skipped.
    if (const auto written = StoredFileWriter::replaceWithText (deadMansFile, PluginScanManager::getPluginKey (description));
        written.failed())
    {
        owner.appendScanLog ("  [WARN] cannot write " + deadMansFile.getFullPathName() + " (" + written.getErrorMessage()
                             + "); latency probes skipped (latencies are measured live on load)");
        stopped = true;
        return;
    }

    const auto latency = probeLatency (description);
    // Deleted once the probe has returned, whatever its outcome.
    deadMansFile.deleteFile();

    // An abandoned probe (nullopt) also ends the whole phase, and nothing is counted for it.
    if (! latency.has_value() || ! recordUnlessStopped ([&] { owner.setLatencySamples (description, *latency); }))
    {
        stopped = true; // told to stop: nothing is recorded for this one
        return;
    }

    // A failed probe has already stored -1 as its latency; it is counted, not logged here.
    if (*latency < 0)
    {
        ++counts.measurementFailures;
        return;
    }

    owner.appendScanLog ("  probe '" + description.name + "' latency = " + juce::String (*latency) + " samples");
    ++counts.measured;
    // For example, 4096 samples is logged with a warning.
    if (*latency > highLatencyWarningSamples)
        owner.appendScanLog ("  [WARN] high latency (>50ms): " + description.name + " (" + juce::String (*latency)
                             + " samples)");
}

std::optional<int> ScannerThread::probeLatency (const juce::PluginDescription& description)
{
    using Kind = InProcessLatencyProbe::Outcome::Kind;
    const auto outcome = InProcessLatencyProbe::measure (formatManager, description,
                                                         [this] { return threadShouldExit(); },
                                                         &translateScannerException);
    // measured gives the latency, creationFailed and crashed give -1 after logging, and abandoned
    // gives nullopt.
    switch (outcome.kind)
    {
        case Kind::measured:
            return outcome.latency;

        case Kind::creationFailed:
            owner.appendScanLog ("  probe FAILED '" + description.name + "': " + outcome.text);
            return -1;

        case Kind::crashed:
            reportCrashedProbe (description, outcome.text);
            return -1;

        case Kind::abandoned:
            break;
    }
    return std::nullopt;
}

void ScannerThread::reportCrashedProbe (const juce::PluginDescription& description,
                                                           const juce::String& text)
{
    // Recorded even after Live Mode began: a plug-in that faulted inside
    // this process must not be loaded into it again unawares.
    owner.appendScanLog ("  probe CRASHED '" + description.name + "' (" + text + ") - auto-excluded");
    // Called directly rather than through recordUnlessStopped, so it applies even after
    // stopForLiveMode. The type is excluded and its file blacklisted, which keeps
    // choosePluginsToProbe from picking it again.
    owner.setExcluded (description, true);
    owner.addToBlacklist (description.fileOrIdentifier);
}
} // namespace zq
