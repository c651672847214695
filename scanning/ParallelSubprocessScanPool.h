#pragma once

#include "scanning/PluginScannerCoordinator.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>
#include <memory>
#include <vector>

namespace zq
{
// Scans a list of plug-in files with N scanner child processes in parallel:
// one thread per child over one shared queue. A file that crashes or hangs
// its child costs only itself: the child is ended and the thread goes on
// with a fresh one. A file is never blamed for a child that could not be
// started or reached; when no child can be started at all, the run stops with
// one log line and the files left get no result.
class ParallelSubprocessScanPool
{
public:
    // One file's outcome. ok is true when the child replied (its reply may
    // hold no usable description); false when the child died or timed out.
    struct Result
    {
        juce::String file;
        bool ok = false;
        juce::String failure; // why a file gave nothing, for the user: empty when ok
        juce::OwnedArray<juce::PluginDescription> descriptions;
    };

    using ResultCallback = std::function<void (const Result&)>;
    using StopQuery = std::function<bool()>;
    using ProgressCallback = std::function<void (int done, int total, const juce::String& file)>;
    using LogSink = std::function<void (const juce::String& line)>;

    // What a run did with its files.
    struct RunSummary
    {
        int delivered = 0;              // files handed to onResult
        int notScanned = 0;             // files left without a result
        bool scannerUnavailable = false; // stopped because no child could be started
    };

    static constexpr int defaultPerFileTimeoutMs = 500000;

    // The number of children for a machine reporting this many hardware
    // threads: half of them, at least 2 and at most 8; 4 when unknown (0).
    static int workerCountForConcurrency (unsigned hardwareThreads);

    // Starts max(1, workerCount) children at once.
    explicit ParallelSubprocessScanPool (int workerCount);

    // Ends every child (all asked together, then killed and reaped).
    ~ParallelSubprocessScanPool();

    // Scans the files, blocking until every file was handled, the run was
    // stopped, or no child could be started. onResult calls are serialised;
    // onProgress(done, total, file) comes before each file, done counting the
    // results delivered so far. shouldStop and onProgress may be empty.
    RunSummary run (const juce::String& formatName,
                    const juce::StringArray& files,
                    const ResultCallback& onResult,
                    const StopQuery& shouldStop,
                    const ProgressCallback& onProgress);

    int getNumWorkers() const noexcept { return (int) coordinators.size(); }

    // What a scan makes of the child's answer for one file (timedOut, linkLost
    // or replied; a reply holds the types found, its XML null when it was no
    // readable XML).
    static Result resultOf (const juce::String& file, const PluginScannerCoordinator::Exchange& exchange);

    void setPerFileTimeoutMs (int timeoutMs) noexcept { perFileTimeoutMs = timeoutMs; }
    int getPerFileTimeoutMs() const noexcept { return perFileTimeoutMs; }

    // Where the pool's own lines go (the app log through juce::Logger unless set).
    void setLogSink (LogSink sink) { logSink = std::move (sink); }

    // The line that ends a run in which no child could be started.
    static juce::String scannerUnavailableLine (int filesNotScanned);

private:
    struct SharedRun;
    void workerThreadMain (std::unique_ptr<PluginScannerCoordinator>& coordinator, SharedRun& shared);
    static bool takeNextFile (SharedRun& shared, juce::String& file);
    static void releaseFile (SharedRun& shared, const juce::String* fileToRequeue);
    void log (const juce::String& line) const;

    int perFileTimeoutMs = defaultPerFileTimeoutMs;
    std::vector<std::unique_ptr<PluginScannerCoordinator>> coordinators;
    LogSink logSink;

    ParallelSubprocessScanPool (const ParallelSubprocessScanPool&) = delete;
    ParallelSubprocessScanPool& operator= (const ParallelSubprocessScanPool&) = delete;
};
} // namespace zq
