/*
 * Scans files with one thread per coordinator over a shared queue, held in a SharedRun that lives
 * on run's stack until every thread is joined. Each thread takes a file and counts it as held,
 * sends a scan request through its own coordinator, turns the exchange into a Result under a lock,
 * then releases the file. A file whose request reached no child goes back to the front of the
 * queue, and that thread ends. A thread that finds the queue empty keeps waiting while other
 * threads still hold files, because a released file may come back. run builds its summary from the
 * delivered count and from what is still queued.
 */
#include "scanning/ParallelSubprocessScanPool.h"

#include "scanning/PluginScanReply.h"
#include "scanning/PluginScanRequest.h"
#include "scanning/PluginScannerCoordinator.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace zq
{
// Holds references to run's own parameters. They stay valid because run joins every thread before
// it returns.
struct ParallelSubprocessScanPool::SharedRun
{
    juce::String formatName;
    const ResultCallback& onResult;
    const StopQuery& shouldStop;
    const ProgressCallback& onProgress;
    int total = 0;

    // The queue and the files threads hold: a file whose thread could not get
    // a child goes back to the queue, so a thread finding the queue empty
    // stays until no file is held any more.
    std::mutex queueMutex;
    std::condition_variable queueChanged;
    std::deque<juce::String> queue;
    int filesHeld = 0;

    std::mutex resultMutex;
    // Atomic because onProgress reads it outside any lock while other threads increase it.
    std::atomic<int> done { 0 };

    // An empty shouldStop means the run never stops early.
    bool stopRequested() const { return shouldStop && shouldStop(); }
};

int ParallelSubprocessScanPool::workerCountForConcurrency (unsigned hardwareThreads)
{
    // For example, 16 reported threads give 8 children, 6 give 3, 2 give 1 raised to 2, and 32
    // give 16 capped at 8.
    if (hardwareThreads == 0)
        return 4;
    return juce::jlimit (2, 8, (int) (hardwareThreads / 2));
}

ParallelSubprocessScanPool::ParallelSubprocessScanPool (int workerCount)
{
    // A zero or negative count still yields one coordinator.
    const int count = juce::jmax (1, workerCount);
    for (int i = 0; i < count; ++i)
        coordinators.push_back (std::make_unique<PluginScannerCoordinator>());
}

ParallelSubprocessScanPool::~ParallelSubprocessScanPool()
{
    // Each slot is checked for null, because exchange is handed the owning pointer itself and may
    // leave it empty.
    for (auto& coordinator : coordinators)
        if (coordinator != nullptr)
            coordinator->requestChildExit();
    coordinators.clear();
}

juce::String ParallelSubprocessScanPool::scannerUnavailableLine (int filesNotScanned)
{
    return "  Scan stopped: no scanner process could be started; "
           + juce::String (filesNotScanned) + " file(s) not scanned";
}

void ParallelSubprocessScanPool::log (const juce::String& line) const
{
    if (logSink)
        logSink (line);
    else
        juce::Logger::writeToLog (line);
}

ParallelSubprocessScanPool::RunSummary ParallelSubprocessScanPool::run (const juce::String& formatName,
                                                                         const juce::StringArray& files,
                                                                         const ResultCallback& onResult,
                                                                         const StopQuery& shouldStop,
                                                                         const ProgressCallback& onProgress)
{
    RunSummary summary;
    // With no files or no coordinators, no thread starts and the summary stays all zero.
    if (files.isEmpty() || coordinators.empty())
        return summary;

    // Aggregate initialisation binds the references to the caller's callbacks; total is set just
    // after.
    SharedRun shared { formatName, onResult, shouldStop, onProgress };
    shared.total = files.size();
    for (const auto& file : files)
        shared.queue.push_back (file);

    std::vector<std::thread> threads;
    threads.reserve (coordinators.size());
    for (auto& coordinator : coordinators)
        threads.emplace_back ([this, &coordinator, &shared] { workerThreadMain (coordinator, shared); });
    for (auto& thread : threads)
        thread.join();

    // Read after the joins, so the count is final. For example, with 10 files and 7 delivered,
    // notScanned is 3; that number covers files dropped on stop as well as files never taken.
    summary.delivered = shared.done.load();
    summary.notScanned = shared.total - summary.delivered;

    // Every thread ended while files were still queued and nobody asked to
    // stop: none of them could get a working child.
    if (! shared.queue.empty() && ! shared.stopRequested())
    {
        summary.scannerUnavailable = true;
        log (scannerUnavailableLine (summary.notScanned));
    }
    return summary;
}

void ParallelSubprocessScanPool::workerThreadMain (std::unique_ptr<PluginScannerCoordinator>& coordinator,
                                                   SharedRun& shared)
{
    for (;;)
    {
        // Checked before each file, so a stop between files ends the thread without taking another
        // one.
        if (shared.stopRequested())
            return;

        juce::String file;
        if (! takeNextFile (shared, file))
            return;

        // Called from whichever thread took the file, outside the result lock, before the request
        // is sent.
        if (shared.onProgress)
            shared.onProgress (shared.done.load(), shared.total, file);

        auto exchange = PluginScannerCoordinator::exchange (coordinator,
                                                            PluginScanRequest::scan (shared.formatName, file).toMessage(),
                                                            perFileTimeoutMs,
                                                            shared.shouldStop);

        if (exchange.outcome == PluginScannerCoordinator::Outcome::stopped)
        {
            // The file stays held until here; releasing it without requeueing leaves it counted in
            // notScanned.
            releaseFile (shared, nullptr); // the file in hand gets no result
            return;
        }

        if (exchange.outcome == PluginScannerCoordinator::Outcome::noChild)
        {
            // The request never reached a working child: the file is not to
            // blame, and another thread may still scan it.
            releaseFile (shared, &file);
            // The thread ends here rather than retrying its coordinator, so that child gets no
            // further files in this run.
            return;
        }

        const auto result = resultOf (file, exchange);
        {
            // The lock makes onResult calls from different threads run one at a time.
            std::lock_guard<std::mutex> guard (shared.resultMutex);
            if (shared.onResult)
                shared.onResult (result);
        }
        // Increased only after onResult returns, so done counts results that were actually
        // delivered.
        shared.done.fetch_add (1);
        // Released last, so a waiting thread sees filesHeld reach 0 only after this file's result
        // is complete.
        releaseFile (shared, nullptr);
    }
}

ParallelSubprocessScanPool::Result ParallelSubprocessScanPool::resultOf (const juce::String& file,
                                                                         const PluginScannerCoordinator::Exchange& exchange)
{
    Result result;
    result.file = file;
    // The checks run in order: timedOut first, then any other non-replied outcome is treated as a
    // crash, then a reply with no descriptions. Only a reply that holds descriptions leaves
    // failure empty.
    result.ok = exchange.outcome == PluginScannerCoordinator::Outcome::replied;
    if (result.ok)
        PluginScanReply::readDescriptions (exchange.reply.get(), result.descriptions);
    if (exchange.outcome == PluginScannerCoordinator::Outcome::timedOut)
        result.failure = "no answer in time (the scanner hung on it)";
    else if (! result.ok)
        result.failure = "the scanner process ended while scanning it (the plug-in crashed it)";
    else if (result.descriptions.isEmpty())
        result.failure = "no VST3 plug-in found in it";
    return result;
}

bool ParallelSubprocessScanPool::takeNextFile (SharedRun& shared, juce::String& file)
{
    std::unique_lock<std::mutex> lock (shared.queueMutex);
    for (;;)
    {
        if (! shared.queue.empty())
        {
            file = shared.queue.front();
            shared.queue.pop_front();
            ++shared.filesHeld;
            return true;
        }
        // An empty queue with no file held means nothing can come back, so the thread is done. A
        // stop request also ends the wait.
        if (shared.filesHeld == 0 || shared.stopRequested())
            return false;
        // The 50 ms time-out lets the loop notice a stop request even when nobody notifies.
        shared.queueChanged.wait_for (lock, std::chrono::milliseconds (50));
    }
}

void ParallelSubprocessScanPool::releaseFile (SharedRun& shared, const juce::String* fileToRequeue)
{
    std::lock_guard<std::mutex> guard (shared.queueMutex);
    if (fileToRequeue != nullptr)
        shared.queue.push_front (*fileToRequeue);
    --shared.filesHeld;
    // Waiting threads wake up to take the returned file, or to see filesHeld at 0 and leave.
    shared.queueChanged.notify_all();
}
} // namespace zq
