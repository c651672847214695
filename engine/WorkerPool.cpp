#include "engine/WorkerPool.h"

#include "platform/AddressWait.h"
#include "platform/ThreadControl.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <numeric>

#if defined(__x86_64__) || defined(__i386__)
 #include <immintrin.h>
#endif

namespace zq
{
using platform::AddressWait;
using platform::ThreadControl;

struct alignas (64) WorkerPool::Worker
{
    int core = 0;
    std::thread thread;
    std::atomic<bool> stop { false };
    std::atomic<int> maxTasksPerClaim { unlimitedTasksPerClaim };
    // Written by the worker alone, read by the diagnostics page.
    alignas (64) std::atomic<int64_t> busyTicks { 0 };
    std::atomic<uint64_t> sleeps { 0 };
    std::atomic<uint64_t> spinPickUps { 0 };
    std::atomic<int> longestSpin { 0 };
    void* mmcssHandle = nullptr;
    // A real-time worker under a run-time limit must block before the limit
    // runs out; 0: no limit. lastBlockTicks: when it last slept.
    int64_t mustBlockWithinTicks = 0;
    int64_t lastBlockTicks = 0;
    // How late this worker's timed wake-ups end (smoothed), and so how
    // early before a paced batch is due it asks to be woken.
    int64_t napLatenessTicks = 0;
    int64_t napLeadTicks = napMarginNanoseconds * 2;
};

namespace
{
void pauseOnce() noexcept
{
   #if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
   #elif defined(__aarch64__)
    asm volatile ("yield");
   #endif
}

// Nanoseconds of the monotonic clock: the busy-time counter's ticks.
int64_t nowTicks() noexcept
{
    timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return int64_t (t.tv_sec) * 1000000000 + t.tv_nsec;
}

// Flush denormals to zero and treat denormal inputs as zero, as the audio
// thread does, so a decaying filter tail costs no more on a worker.
void disableDenormals() noexcept
{
   #if defined(__SSE__)
    _mm_setcsr (_mm_getcsr() | 0x8040);
   #elif defined(__aarch64__)
    uint64_t fpcr;
    asm volatile ("mrs %0, fpcr" : "=r"(fpcr));
    asm volatile ("msr fpcr, %0" : : "r"(fpcr | (uint64_t (1) << 24)));
   #endif
}

void doNothing (void*, int) noexcept {}

void runFunctionListEntry (void* context, int taskIndex)
{
    const auto& list = *static_cast<const std::vector<std::function<void()>>*> (context);
    if (const auto& task = list[(size_t) taskIndex])
        task();
}

std::string toHex (uint64_t value)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    do
    {
        text.insert (text.begin(), digits[value & 15]);
        value >>= 4;
    } while (value != 0);
    return text;
}
} // namespace

//==============================================================================
WorkerPool::WorkerPool (const std::vector<int>& workerCores, Reporter& reporterToUse)
    : reporter (reporterToUse)
{
    startWorkers (workerCores);
    runBatch (doNothing, nullptr, nullptr, getNumWorkers());
}

WorkerPool::~WorkerPool()
{
    stopAndJoinWorkers();
}

void WorkerPool::startWorkers (const std::vector<int>& workerCores)
{
    const int count = std::max (1, (int) workerCores.size());
    workers.reserve ((size_t) count);

    try
    {
        for (int i = 0; i < count; ++i)
        {
            auto worker = std::make_unique<Worker>();
            worker->core = i < (int) workerCores.size() ? workerCores[(size_t) i] : i + 2;
            auto& started = *worker;
            workers.push_back (std::move (worker));
            started.thread = std::thread ([this, &started] { workerMain (started); });
        }

        // With many workers, the first two take one task per wake-up so that
        // the long tasks at the head of the batch spread over more threads.
        if (count >= 6)
        {
            workers[0]->maxTasksPerClaim = 1;
            workers[1]->maxTasksPerClaim = 1;
        }

        waitUntilWorkersReady (count);
    }
    catch (...)
    {
        // Destroying a joinable std::thread ends the process: the workers that
        // did start must be stopped and joined before the failure leaves.
        stopAndJoinWorkers();
        throw;
    }
}

void WorkerPool::waitUntilWorkersReady (int expected)
{
    std::unique_lock<std::mutex> lock (readyMutex);
    readyCondition.wait (lock, [&] { return readyCount >= expected; });
}

void WorkerPool::stopAndJoinWorkers() noexcept
{
    stopping.store (true, std::memory_order_seq_cst);
    generation.fetch_add (1, std::memory_order_seq_cst);
    AddressWait::wakeAll (generation);

    for (auto& worker : workers)
    {
        worker->stop.store (true, std::memory_order_seq_cst);
        if (worker->thread.joinable())
            worker->thread.join();
    }

    workers.clear();
}

//==============================================================================
void WorkerPool::workerMain (Worker& worker)
{
    setUpWorkerThread (worker);

    {
        std::lock_guard<std::mutex> lock (readyMutex);
        ++readyCount;
    }
    readyCondition.notify_all();

    uint64_t seen = 0;
    while (! worker.stop.load (std::memory_order_acquire))
    {
        if (stopping.load (std::memory_order_acquire) || ! waitForNextBatch (worker, seen))
            break;

        seen = generation.load (std::memory_order_acquire);
        const int maxTasks = worker.maxTasksPerClaim.load (std::memory_order_relaxed);

        if (instrumentationEnabled.load (std::memory_order_relaxed))
        {
            const auto start = nowTicks();
            claimTasks (maxTasks, seen);
            worker.busyTicks.fetch_add (nowTicks() - start, std::memory_order_relaxed);
        }
        else
        {
            claimTasks (maxTasks, seen);
        }
    }

    if (worker.mmcssHandle != nullptr)
    {
        ThreadControl::get().revertProAudioTask (worker.mmcssHandle);
        worker.mmcssHandle = nullptr;
    }
}

void WorkerPool::setUpWorkerThread (Worker& worker)
{
    disableDenormals();

    auto& control = ThreadControl::get();
    WorkerDiagRecord record;
    record.core = worker.core;
    record.threadId = ThreadControl::currentThreadId();
    record.priorityBefore = control.getCurrentThreadPriority();
    ThreadControl::minimiseTimerSlackOfCurrentThread();

    // The real core is pinned, also above 63; the log's mask only holds 0..63.
    const auto affinity = control.pinCurrentThreadToCore (worker.core);
    record.affinitySetOk = affinity.ok;
    record.previousAffinity = affinity.previousMask;
    record.requestedAffinity = ThreadControl::maskOfCore (worker.core);

    record.setPriorityOk = control.setCurrentThreadTimeCritical().ok;
    if (! record.setPriorityOk)
    {
        // No batch can come before every worker is ready, so this is the one
        // place where a worker may wait for the bus.
        record.askedRealtimeService = true;
        record.realtimeService = control.requestTimeCriticalFromService (record.threadId);
        record.setPriorityOk = record.realtimeService.realtime;
    }
    record.priorityAfter = control.getCurrentThreadPriority();

    // Batches that follow each other closely are picked up while spinning, so
    // a real-time worker could go on for seconds without one blocking call,
    // and the kernel kills a process whose real-time thread outruns its
    // RLIMIT_RTTIME. A quarter of the limit leaves room for the batch that is
    // running when it falls due.
    if (record.setPriorityOk)
        worker.mustBlockWithinTicks = ThreadControl::realtimeRunLimitNanoseconds() / 4;
    worker.lastBlockTicks = nowTicks();

    const auto registration = control.registerProAudioTask();
    worker.mmcssHandle = registration.handle;
    record.mmcssRegistered = registration.handle != nullptr;
    if (record.mmcssRegistered)
        record.mmcssPriorityOk = control.setProAudioPriority (registration.handle, ThreadControl::ProAudioPriority::high);
    else if (record.askedRealtimeService && record.realtimeService.error != 0)
        record.mmcssError = (uint32_t) record.realtimeService.error;
    else
        record.mmcssError = registration.error;

    reporter.workerStarted (record);
}

bool WorkerPool::somethingChanged (const Worker& worker, uint64_t seen) const noexcept
{
    return generation.load (std::memory_order_seq_cst) != seen
        || stopping.load (std::memory_order_seq_cst)
        || worker.stop.load (std::memory_order_seq_cst);
}

bool WorkerPool::waitForNextBatch (Worker& worker, uint64_t seen)
{
    const bool batchCameDuringNap = ! mustBlockNow (worker) && napUntilBatchIsDue (worker, seen);

    // Woken during the nap by the batch (or the end): nothing more to wait for.
    if (! batchCameDuringNap)
    {
        if (! mustBlockNow (worker) && spinUntilNextBatch (worker, seen))
            worker.spinPickUps.fetch_add (1, std::memory_order_relaxed);
        else
            sleepUntilNextBatch (worker, seen, -1);
    }

    return ! stopping.load (std::memory_order_acquire) && ! worker.stop.load (std::memory_order_acquire);
}

// Waking a sleeping thread costs far more than the batch it is woken for is
// worth on a small block (on a virtual machine over a hundred microseconds),
// and spinning through the whole gap between blocks would hold every worker
// core. While batches come at a steady pace, a worker instead sleeps until
// shortly before the next one is due and then spins at most the spin count:
// it is awake when the batch comes, and the gap is the system's. True when
// the batch (or the end) came during the nap. With the spin count at 0 there
// is no spin to prepare, so no nap either.
bool WorkerPool::napUntilBatchIsDue (Worker& worker, uint64_t seen) noexcept
{
    const auto period = batchPeriodTicks.load (std::memory_order_relaxed);
    if (period <= 0 || spinCount.load (std::memory_order_relaxed) <= 0)
        return false;

    const auto wakeAt = lastPublishTicks.load (std::memory_order_relaxed) + period - worker.napLeadTicks;
    if (wakeAt - nowTicks() < shortestNapNanoseconds)
        return false;

    sleepUntilNextBatch (worker, seen, wakeAt);
    if (somethingChanged (worker, seen))
        return true;

    // Woken by the clock: the lead follows how late such wake-ups end here.
    const auto late = std::max<int64_t> (0, nowTicks() - wakeAt);
    worker.napLatenessTicks += (late - worker.napLatenessTicks) / 8;
    worker.napLeadTicks = std::clamp<int64_t> (worker.napLatenessTicks + napMarginNanoseconds,
                                               napMarginNanoseconds, period / 2);
    return false;
}

// True when a worker under a real-time run-time limit has gone too long
// without blocking: it then skips its spin and sleeps through this gap.
bool WorkerPool::mustBlockNow (const Worker& worker) const noexcept
{
    return worker.mustBlockWithinTicks > 0
        && nowTicks() - worker.lastBlockTicks >= worker.mustBlockWithinTicks;
}

// A batch that follows the last one closely is picked up without a system
// call on either side; the spin is bounded so that a worker never holds its
// core through the gap between two audio blocks. 0 or less: no spinning.
bool WorkerPool::spinUntilNextBatch (Worker& worker, uint64_t seen) const noexcept
{
    const int spins = spinCount.load (std::memory_order_relaxed);
    int paused = 0;
    bool found = false;
    for (; paused < spins; ++paused)
    {
        if (somethingChanged (worker, seen))
        {
            found = true;
            break;
        }
        // A long spin must not outrun a real-time run-time limit either,
        // when the next batch is late.
        if ((paused & 63) == 63 && mustBlockNow (worker))
            break;
        pauseOnce();
    }

    noteSpin (worker, spins, paused);
    return found;
}

// A spin counts towards the longest under the spin count it ran with; one
// that began before the count was changed is left out. Between changes only
// the worker writes its figure, so a compare and store keeps the maximum.
void WorkerPool::noteSpin (Worker& worker, int countInForce, int pauses) const noexcept
{
    if (countInForce == spinCount.load (std::memory_order_seq_cst)
        && pauses > worker.longestSpin.load (std::memory_order_relaxed))
        worker.longestSpin.store (pauses, std::memory_order_relaxed);
}

// Sleeps until a batch after seen is published, the pool ends, or the
// deadline (monotonic nanoseconds; negative: none) passes. Under a real-time
// run-time limit only a real sleep resets the worker's count: the batch may
// arrive just before the kernel puts the worker to sleep.
void WorkerPool::sleepUntilNextBatch (Worker& worker, uint64_t seen, int64_t deadline) noexcept
{
    const bool limited = worker.mustBlockWithinTicks > 0;
    const auto switchesBefore = limited ? ThreadControl::voluntarySwitchesOfCurrentThread() : 0;
    worker.sleeps.fetch_add (1, std::memory_order_relaxed);

    // Counted as sleeping before the last look at the generation, so that a
    // publisher either sees this sleeper and wakes it, or the look (the
    // kernel's, as it puts the thread to sleep) sees its batch.
    sleepingWorkers.fetch_add (1, std::memory_order_seq_cst);
    while (! somethingChanged (worker, seen))
    {
        if (deadline < 0)
            AddressWait::waitWhileEqual (generation, seen);
        else if (! AddressWait::waitWhileEqualUntil (generation, seen, deadline))
            break;
    }
    sleepingWorkers.fetch_sub (1, std::memory_order_seq_cst);

    if (limited && ThreadControl::voluntarySwitchesOfCurrentThread() != switchesBefore)
        worker.lastBlockTicks = nowTicks();
}

// The batch thread, as it publishes: the interval since the last batch
// either keeps to the pace of the ones before (then the estimate follows it
// slowly) or starts a new one. A pace counts once a few intervals kept to it.
void WorkerPool::notePublishTime() noexcept
{
    const auto now = nowTicks();
    const auto interval = now - lastPublishTicks.load (std::memory_order_relaxed);

    if (periodEstimate > 0 && interval > periodEstimate / 2 && interval < periodEstimate + periodEstimate / 2)
    {
        periodEstimate += (interval - periodEstimate) / 8;
        steadyIntervals = std::min (steadyIntervals + 1, 1000);
    }
    else
    {
        periodEstimate = interval > 0 && interval <= longestPacedPeriodNanoseconds ? interval : 0;
        steadyIntervals = 0;
    }

    lastPublishTicks.store (now, std::memory_order_relaxed);
    batchPeriodTicks.store (steadyIntervals >= 3 ? periodEstimate : 0, std::memory_order_relaxed);
}

// A batch needs at most one worker per task beyond the one the batch thread
// takes itself. Workers still spinning find it without help; only the rest
// are woken, each wake being a system call on the audio thread.
void WorkerPool::wakeWorkersFor (int numTasks) noexcept
{
    const int sleeping = sleepingWorkers.load (std::memory_order_seq_cst);
    if (sleeping <= 0)
        return;

    const int useful = std::min (getNumWorkers(), numTasks - 1);
    const int awake = getNumWorkers() - sleeping;
    AddressWait::wakeSome (generation, std::min (sleeping, useful - awake));
}

//==============================================================================
uint64_t WorkerPool::tagOf (uint64_t generationValue) noexcept
{
    return generationValue & claimTagMask;
}

uint64_t WorkerPool::claimWordFor (uint64_t generationValue, uint64_t index) noexcept
{
    return (tagOf (generationValue) << claimIndexBits) | (index & claimIndexMask);
}

void WorkerPool::claimTasks (int maxTasks, uint64_t batchGeneration)
{
    const auto tag = tagOf (batchGeneration);

    for (int claimed = 0; claimed < maxTasks; ++claimed)
    {
        auto word = claimWord.load (std::memory_order_acquire);
        int total = 0;

        for (;;)
        {
            if ((word >> claimIndexBits) != tag)
                return;

            // total may already belong to a later batch; then the claim word
            // has been closed since it was read and the exchange below fails.
            total = totalTasks.load (std::memory_order_acquire);
            if ((word & claimIndexMask) >= (uint64_t) total)
                return;

            if (claimWord.compare_exchange_weak (word, word + 1, std::memory_order_acq_rel, std::memory_order_acquire))
                break;
        }

        // The claim holds a task of this batch that has not finished, so the
        // batch is still published and cannot be replaced before finishTask.
        const int position = (int) (word & claimIndexMask);
        batchFunction (batchContext, batchOrder != nullptr ? batchOrder[position] : position);
        finishTask (total);
    }
}

void WorkerPool::finishTask (int batchTotal) noexcept
{
    if (doneCount.fetch_add (1, std::memory_order_seq_cst) + 1 == (uint32_t) batchTotal
        && batchThreadAsleep.load (std::memory_order_seq_cst))
        AddressWait::wakeAll (doneCount);
}

void WorkerPool::waitUntilBatchDone (int batchTotal)
{
    const auto total = (uint32_t) batchTotal;
    const auto isDone = [&] { return doneCount.load (std::memory_order_acquire) >= total; };

    using Clock = std::chrono::steady_clock;

    // The last tasks usually end within a task's length: waiting for them
    // awake costs the audio thread nothing it could use otherwise, while a
    // wake-up from sleep costs tens of microseconds. Only a longer wait sleeps.
    const auto spinEnd = Clock::now() + std::chrono::microseconds (batchWaitSpinMicros);
    for (int i = 0; ! isDone(); ++i)
    {
        if ((i & 31) == 31 && Clock::now() >= spinEnd)
            break;
        pauseOnce();
    }
    if (isDone())
        return;

    const auto slice = std::chrono::milliseconds (stallSliceMs);
    auto sliceEnd = Clock::now() + slice;
    bool stallReported = false;

    while (! isDone())
    {
        batchThreadAsleep.store (true, std::memory_order_seq_cst);
        const auto done = doneCount.load (std::memory_order_seq_cst);
        if (done < total)
        {
            // Rounded up, so the last part of a slice is slept, not spun.
            const auto leftMicros = std::chrono::duration_cast<std::chrono::microseconds> (sliceEnd - Clock::now()).count();
            if (leftMicros > 0)
                AddressWait::waitWhileEqual (doneCount, done, (int) ((leftMicros + 999) / 1000));
        }
        batchThreadAsleep.store (false, std::memory_order_seq_cst);

        if (Clock::now() >= sliceEnd && ! isDone())
        {
            if (! stallReported)
            {
                stallReported = true;
                reporter.batchStalled (stallCount.fetch_add (1, std::memory_order_relaxed) + 1);
            }
            sliceEnd += slice;
        }
    }
}

void WorkerPool::runBatch (TaskFunction function, void* context, const int* order, int numTasks)
{
    if (numTasks <= 0)
        return;

    if (workers.empty() || numTasks > maxTasksPerBatch)
    {
        runInline (function, context, order, numTasks);
        return;
    }

    batchFunction = function;
    batchContext = context;
    batchOrder = order;
    doneCount.store (0, std::memory_order_relaxed);
    totalTasks.store (numTasks, std::memory_order_release);

    // Open the claim word for the new generation before announcing it, so a
    // worker that sees the generation also finds its tasks.
    const auto batchGeneration = generation.load (std::memory_order_relaxed) + 1;
    claimWord.store (claimWordFor (batchGeneration, 0), std::memory_order_release);
    notePublishTime();
    generation.store (batchGeneration, std::memory_order_seq_cst);
    wakeWorkersFor (numTasks);

    claimTasks (unlimitedTasksPerClaim, batchGeneration);
    waitUntilBatchDone (numTasks);

    // Close the batch: from here on no claim made for it can succeed.
    claimWord.store (claimWordFor (batchGeneration, claimIndexMask), std::memory_order_release);
    batchFunction = nullptr;
    batchContext = nullptr;
    batchOrder = nullptr;
}

void WorkerPool::runBatch (const std::vector<std::function<void()>>& taskList)
{
    runBatch (runFunctionListEntry,
              const_cast<std::vector<std::function<void()>>*> (&taskList),
              nullptr,
              (int) taskList.size());
}

void WorkerPool::runInline (TaskFunction function, void* context, const int* order, int numTasks)
{
    for (int position = 0; position < numTasks; ++position)
        function (context, order != nullptr ? order[position] : position);
}

void WorkerPool::sortLongestFirst (const float* costs, int count, std::vector<int>& order)
{
    if ((int) order.size() < count)
        order.resize ((size_t) count);

    std::iota (order.begin(), order.begin() + count, 0);
    std::sort (order.begin(), order.begin() + count, [costs] (int a, int b)
    {
        return costs[a] > costs[b] || (costs[a] == costs[b] && a < b);
    });
}

//==============================================================================
void WorkerPool::setSpinCount (int pauseIterations) noexcept
{
    spinCount.store (pauseIterations, std::memory_order_seq_cst);
    for (auto& worker : workers)
        worker->longestSpin.store (0, std::memory_order_relaxed);
}

int WorkerPool::getSpinCount() const noexcept { return spinCount.load (std::memory_order_relaxed); }
void WorkerPool::setInstrumentationEnabled (bool on) noexcept { instrumentationEnabled.store (on, std::memory_order_relaxed); }
bool WorkerPool::isInstrumentationEnabled() const noexcept { return instrumentationEnabled.load (std::memory_order_relaxed); }

void WorkerPool::setMaxTasksPerClaim (int workerIndex, int maxTasks) noexcept
{
    if (workerIndex >= 0 && workerIndex < getNumWorkers())
        workers[(size_t) workerIndex]->maxTasksPerClaim.store (std::max (1, maxTasks), std::memory_order_relaxed);
}

int WorkerPool::getMaxTasksPerClaim (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return 0;
    return workers[(size_t) workerIndex]->maxTasksPerClaim.load (std::memory_order_relaxed);
}

int WorkerPool::getNumWorkers() const noexcept { return (int) workers.size(); }

int WorkerPool::getWorkerCore (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return -1;
    return workers[(size_t) workerIndex]->core;
}

int64_t WorkerPool::getWorkerBusyTicks (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return 0;
    return workers[(size_t) workerIndex]->busyTicks.load (std::memory_order_relaxed);
}

int64_t WorkerPool::getTicksPerSecond() noexcept { return 1000000000; }

int64_t WorkerPool::getCurrentTicks() noexcept { return nowTicks(); }
uint64_t WorkerPool::getStallCount() const noexcept { return stallCount.load (std::memory_order_relaxed); }
int WorkerPool::getNumSleepingWorkers() const noexcept { return sleepingWorkers.load (std::memory_order_relaxed); }

uint64_t WorkerPool::getWorkerSleeps (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return 0;
    return workers[(size_t) workerIndex]->sleeps.load (std::memory_order_relaxed);
}

uint64_t WorkerPool::getWorkerSpinPickUps (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return 0;
    return workers[(size_t) workerIndex]->spinPickUps.load (std::memory_order_relaxed);
}

int WorkerPool::getWorkerLongestSpin (int workerIndex) const noexcept
{
    if (workerIndex < 0 || workerIndex >= getNumWorkers())
        return 0;
    return workers[(size_t) workerIndex]->longestSpin.load (std::memory_order_relaxed);
}

//==============================================================================
std::string WorkerPool::formatWorkerDiag (const WorkerDiagRecord& record)
{
    std::string line = "[Diag] worker core=" + std::to_string (record.core)
                     + " threadId=" + std::to_string (record.threadId)
                     + " priBefore=" + std::to_string (record.priorityBefore)
                     + " priAfter=" + std::to_string (record.priorityAfter)
                     + " setPriOk=" + (record.setPriorityOk ? "1" : "0")
                     + " affinitySetOk=" + (record.affinitySetOk ? "1" : "0")
                     + " prevAffinity=0x" + toHex (record.previousAffinity);

    // A processor above 63 has no bit in a 64-bit mask: name it instead.
    if (record.core >= 0 && record.core < 64)
        line += " requestedAffinity=0x" + toHex (record.requestedAffinity);
    else
        line += " requestedAffinity=cpu" + std::to_string (record.core);

    // In Linux's words: real-time scheduling granted or refused.
    line += std::string (" realtime=") + (record.mmcssRegistered ? "SCHED_FIFO" : "refused");
    if (record.mmcssRegistered)
        line += std::string (" rtPriorityOk=") + (record.mmcssPriorityOk ? "1" : "0");
    else
        line += " rtError=" + std::to_string (record.mmcssError);

    return line;
}

std::string WorkerPool::formatStall (uint64_t stallNumber)
{
    return "[WorkerPool] BARRIER STALL #" + std::to_string (stallNumber)
         + " \xE2\x80\x94 a worker task exceeded " + std::to_string (stallSliceMs)
         + " ms inside processBlock; the audio callback is blocked until it completes."
           " If this recurs, a plugin is stalling/hanging on the audio thread.";
}
} // namespace zq
