#pragma once

#include "scanning/ParallelSubprocessScanPool.h"
#include "scanning/PluginScanManager.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace zq
{
class ScanResultRecorder;

// One scan: the files in parallel scanner child processes (phase 1), then the
// latencies of plug-ins that have none yet (phase 2, when the probe is on).
// It is a class of its own because it is a thread with its own state (what
// it was asked to scan, what it counted, the recorder of its results); it
// reaches the catalogue only through the catalogue's own calls.
// Made and started by PluginScanManager::startScan, deleted by the scan's
// completion on the message thread, or stopped by the manager's destructor.
class ScannerThread final : public juce::Thread
{
public:
    using ScanProgress = PluginScanManager::ScanProgress;

    ScannerThread (PluginScanManager& owner, juce::AudioPluginFormatManager& formatManager,
                   juce::AudioPluginFormat* format, const juce::StringArray& searchPaths,
                   std::function<void (ScanProgress)> completion, bool onlyNew);

    // Waits until the thread has left run.
    ~ScannerThread() override;

    void run() override;

    // Message thread: ends the scan because Live Mode began. Once it has
    // returned, no result of this scan reaches the catalogue (one being
    // recorded is finished first). False when it was told before.
    bool stopForLiveMode();

    // One latency measurement in this process: the latency in samples (0 or
    // more) or -1 when it failed; nothing when the scan was told to stop
    // before the measurement ended. The plug-in's own calls run on the
    // message thread (the framework's VST3 host needs them there), guarded;
    // this thread only waits for their outcome and stops waiting when it is
    // told to exit, so it never holds up a shutdown.
    std::optional<int> probeLatency (const juce::PluginDescription& description);

    // Records one file's result of the scan pool in the catalogue.
    void handlePoolResult (const ParallelSubprocessScanPool::Result& result);
    void onPoolProgress (int done, int total, const juce::String& file);
    bool shouldPoolStop();

private:
    struct LatencyCounts
    {
        int measured = 0;
        int measurementFailures = 0;
    };

    void scanFiles();
    juce::StringArray filesToScan (const juce::StringArray& files);
    void measureLatencies();
    juce::Array<juce::PluginDescription> choosePluginsToProbe();
    void measureOne (const juce::PluginDescription& description, bool& stopped);
    void reportCrashedProbe (const juce::PluginDescription& description, const juce::String& text);
    // Runs record under the recording lock, unless the scan was stopped for
    // Live Mode: then false, and nothing is recorded.
    bool recordUnlessStopped (const std::function<void()>& record);
    ScanProgress summarise();

    PluginScanManager& owner;
    juce::AudioPluginFormatManager& formatManager;
    juce::AudioPluginFormat* format;
    juce::StringArray searchPaths;
    std::function<void (ScanProgress)> completion;
    bool onlyNew;
    int knownAtStart;

    std::unique_ptr<ScanResultRecorder> recorder; // made when the file scan starts
    LatencyCounts counts;
    bool scannerUnavailable = false; // the file scan stopped because no child could be started

    std::mutex recordingMutex;
    bool stoppedForLiveMode = false; // under recordingMutex

    JUCE_DECLARE_NON_COPYABLE (ScannerThread)
};
} // namespace zq
