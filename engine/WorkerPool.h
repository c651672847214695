#pragma once

#include "platform/RealtimeKit.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zq
{
// Runs the channel tasks of one audio block in parallel on pinned, real-time
// worker threads. The thread that calls runBatch (the audio callback) takes
// part in the batch and returns when every task has finished. Between batches
// a worker spins at most the spin count of pause instructions, then sleeps on
// the batch counter until the next batch wakes it, so a new batch is picked up
// without a lock and an idle worker leaves its core to the rest of the system.
//
// Kept free of JUCE so that it can be built and stress-tested on its own under
// ThreadSanitizer; its log records leave through a Reporter.
class alignas (64) WorkerPool
{
public:
    // What one worker found when it set its thread up; made on the worker
    // thread, written to the log on the message thread.
    struct WorkerDiagRecord
    {
        int32_t core = 0;
        uint32_t threadId = 0;
        int32_t priorityBefore = 0;
        int32_t priorityAfter = 0;
        bool setPriorityOk = false;
        bool affinitySetOk = false;
        uint64_t previousAffinity = 0;   // cores 0..63; 0 when the call failed
        uint64_t requestedAffinity = 0;  // 0 for a core above 63 (no bit fits)
        bool mmcssRegistered = false;
        uint32_t mmcssError = 0;
        bool mmcssPriorityOk = false;
        // The system refused time-critical scheduling, so the desktop's
        // real-time service was asked; what it granted.
        bool askedRealtimeService = false;
        platform::RealtimeKit::Grant realtimeService;
    };

    // Receives the pool's log records. Called on worker threads (start-up) and
    // on the thread running a batch (a stall): an implementation only hands the
    // record on to the message thread and returns.
    class Reporter
    {
    public:
        virtual ~Reporter() = default;
        virtual void workerStarted (const WorkerDiagRecord& record) = 0;
        virtual void batchStalled (uint64_t stallNumber) = 0;
    };

    // One batch: task t runs as function (context, t). Tasks are claimed in
    // the order given by order[0..numTasks-1] (null: 0, 1, 2, ...), so a
    // caller that lists the longest tasks first gets them started first.
    using TaskFunction = void (*) (void* context, int taskIndex);

    static constexpr int unlimitedTasksPerClaim = 2147483647;
    static constexpr int defaultSpinCount = 2000;
    static constexpr int stallSliceMs = 100;
    // How long the batch thread waits awake for the workers' last tasks
    // before it sleeps until the last one ends.
    static constexpr int batchWaitSpinMicros = 200;
    // Batches that come at a steady pace (a device's blocks) are expected:
    // between two of them a worker sleeps until shortly before the next is
    // due and spins from there. Only gaps of at least the shortest nap are
    // slept through this way, and only paces up to the longest period.
    static constexpr int64_t shortestNapNanoseconds = 100000;
    static constexpr int64_t longestPacedPeriodNanoseconds = 50000000;
    // How early before a batch is due a worker starts its spin, beyond how
    // late its timed wake-ups have been ending.
    static constexpr int64_t napMarginNanoseconds = 15000;

    // Starts one worker per core of the ordered list (at least one; missing
    // entries take cores 2, 3, ...), waits until all have set themselves up and
    // runs one empty warm-up batch. Throws when a thread cannot be started,
    // after stopping and joining the workers already running.
    WorkerPool (const std::vector<int>& workerCores, Reporter& reporter);
    ~WorkerPool();

    // Runs every task exactly once and returns when all have finished. One
    // batch at a time; allocates nothing (apart from the one record of a batch
    // that stalls). The function, context and order must stay valid and
    // unchanged during the call.
    void runBatch (TaskFunction function, void* context, const int* order, int numTasks);

    // The same for a list of function objects, claimed in list order; an empty
    // function is skipped but counted.
    void runBatch (const std::vector<std::function<void()>>& taskList);

    // Fills order[0..count-1] with 0..count-1 sorted by descending cost, equal
    // costs by ascending index. order must already hold count entries; nothing
    // is allocated.
    static void sortLongestFirst (const float* costs, int count, std::vector<int>& order);

    // Run-time settings, read by the workers at each wake-up. The spin count is
    // the number of pause instructions a worker spins before it sleeps (0:
    // sleep at once); the claim limit is the number of tasks a worker takes
    // per wake-up.
    void setSpinCount (int pauseIterations) noexcept;
    int getSpinCount() const noexcept;
    void setInstrumentationEnabled (bool shouldMeasureBusyTime) noexcept;
    bool isInstrumentationEnabled() const noexcept;
    void setMaxTasksPerClaim (int workerIndex, int maxTasks) noexcept;
    int getMaxTasksPerClaim (int workerIndex) const noexcept;

    // Figures for the diagnostics page, read without a lock.
    int getNumWorkers() const noexcept;
    int getWorkerCore (int workerIndex) const noexcept;
    int64_t getWorkerBusyTicks (int workerIndex) const noexcept;
    static int64_t getTicksPerSecond() noexcept;
    // The busy counters' clock now, for turning two readings into a share.
    static int64_t getCurrentTicks() noexcept;
    uint64_t getStallCount() const noexcept;
    int getNumSleepingWorkers() const noexcept;

    // How one worker has waited for its batches so far: the times it spun
    // through its whole spin count and went to sleep, and the batches it
    // found while still spinning.
    uint64_t getWorkerSleeps (int workerIndex) const noexcept;
    uint64_t getWorkerSpinPickUps (int workerIndex) const noexcept;
    // The most pause instructions the worker has executed in one wait for a
    // batch since the spin count was last set: never more than that count.
    int getWorkerLongestSpin (int workerIndex) const noexcept;

    // The log lines, formatted on the message thread.
    static std::string formatWorkerDiag (const WorkerDiagRecord& record);
    static std::string formatStall (uint64_t stallNumber);

private:
    struct Worker;

    // The claim word packs the batch tag (the low bits of the generation) above
    // the index of the next unclaimed task, so a claim can only succeed for the
    // batch it was made in: a worker that wakes late never takes a task of the
    // next batch from the previous list.
    static constexpr int claimIndexBits = 24;
    static constexpr uint64_t claimIndexMask = (uint64_t (1) << claimIndexBits) - 1;
    static constexpr uint64_t claimTagMask = (uint64_t (1) << (64 - claimIndexBits)) - 1;
    static constexpr int maxTasksPerBatch = int (claimIndexMask) - 1;

    static uint64_t claimWordFor (uint64_t generationValue, uint64_t index) noexcept;
    static uint64_t tagOf (uint64_t generationValue) noexcept;

    void startWorkers (const std::vector<int>& workerCores);
    void stopAndJoinWorkers() noexcept;
    void waitUntilWorkersReady (int expected);
    void workerMain (Worker& worker);
    void setUpWorkerThread (Worker& worker);
    bool waitForNextBatch (Worker& worker, uint64_t seen);
    bool mustBlockNow (const Worker& worker) const noexcept;
    bool napUntilBatchIsDue (Worker& worker, uint64_t seen) noexcept;
    bool spinUntilNextBatch (Worker& worker, uint64_t seen) const noexcept;
    void noteSpin (Worker& worker, int countInForce, int pauses) const noexcept;
    void sleepUntilNextBatch (Worker& worker, uint64_t seen, int64_t deadline) noexcept;
    void notePublishTime() noexcept;
    bool somethingChanged (const Worker& worker, uint64_t seen) const noexcept;
    void claimTasks (int maxTasks, uint64_t batchGeneration);
    void finishTask (int batchTotal) noexcept;
    void waitUntilBatchDone (int batchTotal);
    void wakeWorkersFor (int numTasks) noexcept;
    void runInline (TaskFunction function, void* context, const int* order, int numTasks);

    Reporter& reporter;
    std::vector<std::unique_ptr<Worker>> workers;

    // The published batch. Only written by the batch thread while no claim for
    // it can succeed (before the claim word opens it, after it is closed).
    alignas (64) TaskFunction batchFunction = nullptr;
    void* batchContext = nullptr;
    const int* batchOrder = nullptr;

    alignas (64) std::atomic<uint64_t> claimWord { 0 };
    // Tasks finished in this batch; also the word the batch thread sleeps on.
    // It only grows while a batch runs, and only the batch thread resets it.
    alignas (64) std::atomic<uint32_t> doneCount { 0 };
    alignas (64) std::atomic<int> totalTasks { 0 };
    alignas (64) std::atomic<uint64_t> stallCount { 0 };
    alignas (64) std::mutex readyMutex;
    int readyCount = 0;
    std::condition_variable readyCondition;
    // When the last batch was published (monotonic nanoseconds) and the
    // steady interval between batches (0: none seen lately); written by the
    // batch thread before it announces the batch.
    alignas (64) std::atomic<int64_t> lastPublishTicks { 0 };
    std::atomic<int64_t> batchPeriodTicks { 0 };
    // The batch thread's own estimate of that interval and how many batches
    // in a row have kept to it.
    int64_t periodEstimate = 0;
    int steadyIntervals = 0;
    // The batch counter; sleeping workers wait on its address.
    alignas (64) std::atomic<uint64_t> generation { 0 };
    std::atomic<int> sleepingWorkers { 0 };
    alignas (64) std::atomic<bool> batchThreadAsleep { false };
    alignas (64) std::atomic<bool> stopping { false };
    alignas (64) std::atomic<int> spinCount { defaultSpinCount };
    std::atomic<bool> instrumentationEnabled { false };

    WorkerPool (const WorkerPool&) = delete;
    WorkerPool& operator= (const WorkerPool&) = delete;
};
} // namespace zq
