#include "engine/CpuTopology.h"
#include "engine/WorkerPool.h"
#include "engine/WorkerPoolLogReporter.h"
#include "platform/CpuTopologySource.h"
#include "platform/ThreadControl.h"
#include "harness/CallerSchedulingKept.h"
#include "harness/CapturedLog.h"
#include "harness/InChildProcess.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

namespace zq
{
namespace
{
using namespace std::chrono_literals;
using platform::ThreadControl;

class RecordingReporter final : public WorkerPool::Reporter
{
public:
    void workerStarted (const WorkerPool::WorkerDiagRecord& record) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        records.push_back (record);
    }

    void batchStalled (uint64_t stallNumber) override
    {
        std::lock_guard<std::mutex> lock (mutex);
        stalls.push_back (stallNumber);
    }

    std::vector<WorkerPool::WorkerDiagRecord> getRecords()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return records;
    }

    std::vector<uint64_t> getStalls()
    {
        std::lock_guard<std::mutex> lock (mutex);
        return stalls;
    }

    std::map<uint32_t, int> workerIndexByThreadId (const WorkerPool& pool)
    {
        std::map<uint32_t, int> result;
        for (const auto& record : getRecords())
            for (int i = 0; i < pool.getNumWorkers(); ++i)
                if (pool.getWorkerCore (i) == record.core)
                    result[record.threadId] = i;
        return result;
    }

private:
    std::mutex mutex;
    std::vector<WorkerPool::WorkerDiagRecord> records;
    std::vector<uint64_t> stalls;
};

// Counts for a non-allocating reporter (used where memory is scarce).
struct CountingReporter final : WorkerPool::Reporter
{
    void workerStarted (const WorkerPool::WorkerDiagRecord&) override { ++started; }
    void batchStalled (uint64_t) override {}
    std::atomic<int> started { 0 };
};

template <typename Condition>
bool waitFor (Condition condition, std::chrono::milliseconds timeout)
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (! condition())
    {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for (1ms);
    }
    return true;
}

std::vector<int> sortedCores (const std::vector<WorkerPool::WorkerDiagRecord>& records)
{
    std::vector<int> cores;
    for (const auto& record : records)
        cores.push_back (record.core);
    std::sort (cores.begin(), cores.end());
    return cores;
}

// A thread layer that refuses nothing and hands out registrations, so the
// branches this machine never takes (a granted "Pro Audio" registration) and
// the cores it does not have (above 63) can be seen.
class FakeThreadControl final : public ThreadControl
{
public:
    AffinityResult pinThreadToCore (pthread_t, int core) noexcept override
    {
        std::lock_guard<std::mutex> lock (mutex);
        pinnedCores.push_back (core);
        return { true, 0xff, 0 };
    }

    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override
    {
        return refusePriority ? platform::OsResult::failure (EPERM) : platform::OsResult::success();
    }

    int getPriority (pthread_t) noexcept override { return 0; }

    ProAudioRegistration registerProAudioTask() noexcept override
    {
        ++registrations;
        return { &registrations, 0 };
    }

    bool setProAudioPriority (void* handle, ProAudioPriority priority) noexcept override
    {
        std::lock_guard<std::mutex> lock (mutex);
        requestedPriorities.push_back (priority);
        return handle == &registrations;
    }

    bool revertProAudioTask (void* handle) noexcept override
    {
        if (handle == &registrations)
            ++reverts;
        return handle == &registrations;
    }

    std::vector<int> getPinnedCores()
    {
        std::lock_guard<std::mutex> lock (mutex);
        auto cores = pinnedCores;
        std::sort (cores.begin(), cores.end());
        return cores;
    }

    bool refusePriority = false;
    std::atomic<int> registrations { 0 };
    std::atomic<int> reverts { 0 };
    std::vector<ProAudioPriority> requestedPriorities;

private:
    std::mutex mutex;
    std::vector<int> pinnedCores;
};

void spinFor (std::chrono::microseconds duration)
{
    const auto end = std::chrono::steady_clock::now() + duration;
    while (std::chrono::steady_clock::now() < end)
    {
    }
}
} // namespace

TEST (WorkerPool, StartsOneWorkerPerListedCoreAndOneOnCore2ForAnEmptyList)
{
    struct Case
    {
        std::vector<int> cores;
        std::vector<int> expected;
    };

    for (const auto& c : { Case { {}, { 2 } }, Case { { 3, 5, 6 }, { 3, 5, 6 } }, Case { { 1 }, { 1 } } })
    {
        RecordingReporter reporter;
        WorkerPool pool (c.cores, reporter);

        ASSERT_EQ (pool.getNumWorkers(), (int) c.expected.size());
        for (int i = 0; i < pool.getNumWorkers(); ++i)
            EXPECT_EQ (pool.getWorkerCore (i), c.expected[(size_t) i]);

        // Every worker reported its set-up before the constructor returned.
        EXPECT_EQ (sortedCores (reporter.getRecords()), c.expected);
        for (int i = 0; i < pool.getNumWorkers(); ++i)
            EXPECT_EQ (pool.getMaxTasksPerClaim (i), WorkerPool::unlimitedTasksPerClaim);
    }
}

// The cores the kernel lets one of this process's threads run on.
std::vector<int> coresAllowedToThread (uint32_t threadId)
{
    std::ifstream status ("/proc/self/task/" + std::to_string (threadId) + "/status");
    const std::string key = "Cpus_allowed_list:";
    for (std::string line; std::getline (status, line);)
        if (line.compare (0, key.size(), key) == 0)
            return platform::CpuTopologySource::parseCpuList (line.substr (key.size()));
    return {};
}

// The rack's road under `taskset -c 0,1` on a larger machine: the topology
// read for a process given two cores, not core 2, and the pool started from
// its choice. A thread may widen its own affinity, so a worker pinned to
// core 2 would run there; each must keep to the two, and the line that says
// where the workers run must name where they do.
TEST (WorkerPool, WorkersOfAProcessGivenTwoCoresRunOnlyOnThose)
{
    const auto allowed = platform::CpuTopologySource::allowedProcessors();
    std::vector<int> given;
    for (const int core : allowed)
        if (core != CpuTopology::firstUnlistedWorkerCore && given.size() < 2)
            given.push_back (core);
    if (given.size() < 2 || std::find (allowed.begin(), allowed.end(), CpuTopology::firstUnlistedWorkerCore) == allowed.end())
        GTEST_SKIP() << "needs core 2 and two other cores to run on";

    // The pool's threads inherit the affinity of the thread that starts them,
    // as a process's threads inherit the one taskset gave it.
    const test::CallerSchedulingKept kept;
    cpu_set_t cores;
    CPU_ZERO (&cores);
    for (const int core : given)
        CPU_SET (core, &cores);
    ASSERT_EQ (sched_setaffinity (0, sizeof (cores), &cores), 0);
    test::CapturedLog log;

    const auto choice = CpuTopology::chooseCores (CpuTopology::detect(), (int) std::thread::hardware_concurrency());
    RecordingReporter reporter;
    WorkerPool pool (choice.workerCores, reporter);

    const auto records = reporter.getRecords();
    ASSERT_EQ ((int) records.size(), pool.getNumWorkers());
    const auto poolLine = CpuTopology::describeWorkerPoolStart (choice, false);
    for (const auto& record : records)
    {
        SCOPED_TRACE ("worker on core " + std::to_string (record.core));
        const auto runsOn = coresAllowedToThread (record.threadId);
        ASSERT_FALSE (runsOn.empty());
        for (const int core : runsOn)
            EXPECT_NE (std::find (given.begin(), given.end(), core), given.end()) << "runs on core " << core;
        EXPECT_TRUE (poolLine.contains (" on cores [" + juce::String (record.core) + "]")) << poolLine;
    }
    EXPECT_NE (std::find (given.begin(), given.end(), choice.audioCore), given.end()) << choice.audioCore;
}

TEST (WorkerPool, EmptyBatchReturnsAtOnceAndASingleTaskRunsExactlyOnce)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3, 4 }, reporter);

    std::atomic<int> calls { 0 };
    pool.runBatch ([] (void* context, int) { ++*static_cast<std::atomic<int>*> (context); }, &calls, nullptr, 0);
    pool.runBatch (std::vector<std::function<void()>> {});
    EXPECT_EQ (calls.load(), 0);

    const auto workerThreads = reporter.workerIndexByThreadId (pool);
    const auto callerThread = ThreadControl::currentThreadId();

    for (int batch = 0; batch < 300; ++batch)
    {
        std::atomic<int> runs { 0 };
        std::atomic<uint32_t> ranOn { 0 };
        std::vector<std::function<void()>> one { [&]
        {
            ++runs;
            ranOn = ThreadControl::currentThreadId();
        } };

        pool.runBatch (one);

        ASSERT_EQ (runs.load(), 1);
        EXPECT_TRUE (ranOn.load() == callerThread || workerThreads.count (ranOn.load()) == 1);
    }

    // An empty function object is skipped but counted: the batch still ends.
    std::vector<std::function<void()>> withGap { [&] { ++calls; }, {}, [&] { ++calls; } };
    pool.runBatch (withGap);
    EXPECT_EQ (calls.load(), 2);
}

TEST (WorkerPool, EachThreadClaimsTasksInTheGivenOrder)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3 }, reporter);

    struct Context
    {
        std::mutex mutex;
        std::vector<std::pair<uint32_t, int>> started; // thread, task
    } context;

    const std::vector<int> order { 4, 0, 7, 3, 1, 6, 2, 5 };
    std::vector<int> positionOf (order.size());
    for (size_t p = 0; p < order.size(); ++p)
        positionOf[(size_t) order[p]] = (int) p;

    for (int batch = 0; batch < 200; ++batch)
    {
        context.started.clear();
        pool.runBatch ([] (void* raw, int task)
        {
            auto& c = *static_cast<Context*> (raw);
            std::lock_guard<std::mutex> lock (c.mutex);
            c.started.emplace_back (ThreadControl::currentThreadId(), task);
        }, &context, order.data(), (int) order.size());

        ASSERT_EQ (context.started.size(), order.size());

        // Positions are claimed in increasing order, so every thread runs its
        // tasks in the order of the list it was given.
        std::map<uint32_t, int> lastPosition;
        std::set<int> tasks;
        for (const auto& [thread, task] : context.started)
        {
            tasks.insert (task);
            const auto previous = lastPosition.find (thread);
            if (previous != lastPosition.end())
            {
                EXPECT_LT (previous->second, positionOf[(size_t) task]);
            }
            lastPosition[thread] = positionOf[(size_t) task];
        }
        EXPECT_EQ (tasks.size(), order.size());
    }
}

TEST (WorkerPool, SortsLongestFirstWithTiesByIndex)
{
    const std::vector<float> costs { 1.0f, 3.0f, 0.0f, 3.0f, 2.0f };
    std::vector<int> order (costs.size());
    WorkerPool::sortLongestFirst (costs.data(), (int) costs.size(), order);
    EXPECT_EQ (order, (std::vector<int> { 1, 3, 4, 0, 2 }));

    const std::vector<float> equal (4, 0.5f);
    std::vector<int> equalOrder (4);
    WorkerPool::sortLongestFirst (equal.data(), 4, equalOrder);
    EXPECT_EQ (equalOrder, (std::vector<int> { 0, 1, 2, 3 }));
}

TEST (WorkerPool, WithSixWorkersTheFirstTwoTakeOneTaskPerBatch)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 1, 2, 3, 4, 5, 6 }, reporter);

    ASSERT_EQ (pool.getNumWorkers(), 6);
    EXPECT_EQ (pool.getMaxTasksPerClaim (0), 1);
    EXPECT_EQ (pool.getMaxTasksPerClaim (1), 1);
    for (int i = 2; i < 6; ++i)
        EXPECT_EQ (pool.getMaxTasksPerClaim (i), WorkerPool::unlimitedTasksPerClaim);

    const auto workerOf = reporter.workerIndexByThreadId (pool);
    ASSERT_EQ (workerOf.size(), 6u);

    constexpr int tasksPerBatch = 40;
    for (int batch = 0; batch < 30; ++batch)
    {
        std::array<std::atomic<uint32_t>, tasksPerBatch> ranOn {};
        std::vector<std::function<void()>> tasks;
        for (int t = 0; t < tasksPerBatch; ++t)
            tasks.push_back ([&ranOn, t]
            {
                ranOn[(size_t) t] = ThreadControl::currentThreadId();
                std::this_thread::sleep_for (200us);
            });

        pool.runBatch (tasks);

        std::array<int, 6> perWorker {};
        for (const auto& id : ranOn)
            if (const auto found = workerOf.find (id.load()); found != workerOf.end())
                ++perWorker[(size_t) found->second];

        EXPECT_LE (perWorker[0], 1) << "batch " << batch;
        EXPECT_LE (perWorker[1], 1) << "batch " << batch;
    }

    // The diagnostics page may lift the limit while the pool runs.
    pool.setMaxTasksPerClaim (0, WorkerPool::unlimitedTasksPerClaim);
    EXPECT_EQ (pool.getMaxTasksPerClaim (0), WorkerPool::unlimitedTasksPerClaim);
}

TEST (WorkerPool, FewerThanSixWorkersAreNotLimited)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 1, 2, 3, 4, 5 }, reporter);
    for (int i = 0; i < pool.getNumWorkers(); ++i)
        EXPECT_EQ (pool.getMaxTasksPerClaim (i), WorkerPool::unlimitedTasksPerClaim);
}

TEST (WorkerPool, ATaskOfAQuarterSecondStallsTheBatchOnceAndTheBatchStillEnds)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3 }, reporter);
    const auto caller = std::this_thread::get_id();

    for (uint64_t round = 1; round <= 2; ++round)
    {
        // The caller's task holds it until a worker has taken the other one,
        // so the slow task runs on a worker and the caller must wait for it.
        std::atomic<bool> workerTookOne { false };
        std::atomic<int> finished { 0 };
        std::vector<std::function<void()>> tasks (2, [&]
        {
            if (std::this_thread::get_id() == caller)
            {
                waitFor ([&] { return workerTookOne.load(); }, 10s);
            }
            else if (! workerTookOne.exchange (true))
            {
                std::this_thread::sleep_for (250ms);
            }
            ++finished;
        });

        pool.runBatch (tasks);

        EXPECT_EQ (finished.load(), 2);
        EXPECT_EQ (pool.getStallCount(), round);
        const std::vector<uint64_t> expected = round == 1 ? std::vector<uint64_t> { 1 } : std::vector<uint64_t> { 1, 2 };
        EXPECT_EQ (reporter.getStalls(), expected);
    }
}

TEST (WorkerPool, WorkerAndStallLinesReachTheLogOnTheMessageThread)
{
    juce::ScopedJuceInitialiser_GUI gui;

    struct Capture final : juce::Logger
    {
        void logMessage (const juce::String& message) override
        {
            if (! juce::MessageManager::getInstance()->isThisTheMessageThread())
                offMessageThread = true;
            lines.add (message);
        }
        juce::StringArray lines;
        bool offMessageThread = false;
    } capture;
    juce::Logger::setCurrentLogger (&capture);

    {
        WorkerPool pool ({ 3 }, WorkerPoolLogReporter::instance());

        const auto caller = std::this_thread::get_id();
        std::atomic<bool> workerTookOne { false };
        std::vector<std::function<void()>> tasks (2, [&]
        {
            if (std::this_thread::get_id() == caller)
                waitFor ([&] { return workerTookOne.load(); }, 10s);
            else if (! workerTookOne.exchange (true))
                std::this_thread::sleep_for (250ms);
        });
        pool.runBatch (tasks);
        EXPECT_EQ (pool.getStallCount(), 1u);
    }

    juce::MessageManager::getInstance()->runDispatchLoopUntil (300);
    for (int i = 0; i < 50 && capture.lines.size() < 2; ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (100);
    juce::Logger::setCurrentLogger (nullptr);

    ASSERT_GE (capture.lines.size(), 2);
    EXPECT_FALSE (capture.offMessageThread);
    EXPECT_TRUE (capture.lines[0].startsWith ("[Diag] worker core=3 threadId="));
    EXPECT_EQ (capture.lines[1],
               juce::String::fromUTF8 ("[WorkerPool] BARRIER STALL #1 \xE2\x80\x94 a worker task exceeded 100 ms inside "
                                       "processBlock; the audio callback is blocked until it completes. If this recurs, "
                                       "a plugin is stalling/hanging on the audio thread."));
}

TEST (WorkerPool, DestroyingThePoolWakesAndJoinsSleepingWorkers)
{
    RecordingReporter reporter;
    auto pool = std::make_unique<WorkerPool> (std::vector<int> { 2, 3, 4 }, reporter);
    pool->setSpinCount (0);

    ASSERT_TRUE (waitFor ([&] { return pool->getNumSleepingWorkers() == 3; }, 20s));

    auto destroyed = std::async (std::launch::async, [&] { pool.reset(); });
    ASSERT_EQ (destroyed.wait_for (60s), std::future_status::ready);
}

TEST (WorkerPool, SleepingWorkersPickUpTheNextBatch)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3 }, reporter);
    pool.setSpinCount (0);
    const auto workerThreads = reporter.workerIndexByThreadId (pool);

    // Every batch starts with the workers asleep; a task that waits for a
    // second thread only ends when a worker really woke up and took one.
    for (int batch = 0; batch < 20; ++batch)
    {
        ASSERT_TRUE (waitFor ([&] { return pool.getNumSleepingWorkers() == 2; }, 20s));

        std::atomic<int> onWorkers { 0 };
        std::vector<std::function<void()>> tasks (4, [&]
        {
            if (workerThreads.count (ThreadControl::currentThreadId()) == 1)
                ++onWorkers;
            else
                waitFor ([&] { return onWorkers.load() > 0; }, 10s);
        });
        pool.runBatch (tasks);
        EXPECT_GE (onWorkers.load(), 1);
    }
}

// Paced batches, as a running device's blocks come: between two of them a
// worker spins no more than its spin count and then sleeps until the next
// batch wakes it, for every spin count the diagnostics page offers. Each
// worker must be seen going to sleep in many gaps (the pacing is generous
// against the longest spin), no spin may run past the count, and every batch
// still runs every task.
TEST (WorkerPool, AfterItsSpinCountAWorkerSleepsBetweenPacedBatches)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3, 4 }, reporter);
    const int workers = pool.getNumWorkers();
    int longestSpinSeen = 0;

    for (const int spins : { 0, 500, WorkerPool::defaultSpinCount, 5000 })
    {
        SCOPED_TRACE ("spin count " + std::to_string (spins));
        pool.setSpinCount (spins);

        std::vector<uint64_t> sleepsBefore;
        for (int w = 0; w < workers; ++w)
            sleepsBefore.push_back (pool.getWorkerSleeps (w));
        const auto everyWorkerSleptOften = [&]
        {
            for (int w = 0; w < workers; ++w)
                if (pool.getWorkerSleeps (w) < sleepsBefore[(size_t) w] + 20)
                    return false;
            return true;
        };

        std::atomic<int> ran { 0 };
        std::vector<std::function<void()>> tasks (6, [&] { ++ran; });
        int batches = 0;
        for (; batches < 5000 && ! everyWorkerSleptOften(); ++batches)
        {
            const auto next = std::chrono::steady_clock::now() + 2ms;
            pool.runBatch (tasks);
            std::this_thread::sleep_until (next);
        }

        EXPECT_TRUE (everyWorkerSleptOften()) << "after " << batches << " paced batches";
        EXPECT_EQ (ran.load(), batches * 6);
        EXPECT_TRUE (waitFor ([&] { return pool.getNumSleepingWorkers() == workers; }, 30s));

        for (int w = 0; w < workers; ++w)
        {
            EXPECT_LE (pool.getWorkerLongestSpin (w), spins) << "worker " << w;
            longestSpinSeen = std::max (longestSpinSeen, pool.getWorkerLongestSpin (w));
        }
    }

    // The bound is only worth something if the spins were counted at all.
    EXPECT_GT (longestSpinSeen, 0);
}

// Batches back to back: with the default spin count a worker that finished
// its tasks finds the next batch while still spinning. With the spin count
// set to 0 (a run-time change, taken at each worker's next wait) no worker
// spins any more: every wait goes straight to sleep.
TEST (WorkerPool, SpinCountZeroMakesWorkersSleepAtOnce)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3, 4 }, reporter);
    const int workers = pool.getNumWorkers();
    std::vector<std::function<void()>> tasks (8, [] { spinFor (20us); });

    const auto totalPickUps = [&]
    {
        uint64_t sum = 0;
        for (int w = 0; w < workers; ++w)
            sum += pool.getWorkerSpinPickUps (w);
        return sum;
    };

    for (int batch = 0; batch < 5000 && totalPickUps() == 0; ++batch)
        pool.runBatch (tasks);
    ASSERT_GT (totalPickUps(), 0u) << "no worker ever found a batch while spinning";

    pool.setSpinCount (0);
    pool.runBatch (tasks);
    ASSERT_TRUE (waitFor ([&] { return pool.getNumSleepingWorkers() == workers; }, 30s));

    std::vector<uint64_t> pickUpsBefore, sleepsBefore;
    for (int w = 0; w < workers; ++w)
    {
        pickUpsBefore.push_back (pool.getWorkerSpinPickUps (w));
        sleepsBefore.push_back (pool.getWorkerSleeps (w));
    }

    for (int batch = 0; batch < 300; ++batch)
        pool.runBatch (tasks);
    ASSERT_TRUE (waitFor ([&] { return pool.getNumSleepingWorkers() == workers; }, 30s));

    for (int w = 0; w < workers; ++w)
    {
        EXPECT_EQ (pool.getWorkerSpinPickUps (w), pickUpsBefore[(size_t) w]) << "worker " << w;
        EXPECT_GT (pool.getWorkerSleeps (w), sleepsBefore[(size_t) w]) << "worker " << w;
    }
}

// A real-time thread that runs longer than RLIMIT_RTTIME without blocking
// gets the process killed; the desktop's real-time service grants priority
// only under such a limit. Workers that spin far longer than the gap between
// paced batches would never block: under a limit they must sleep in a gap
// in time. Runs in a child of its own, since the limit is process-wide.
TEST (WorkerPool, RealtimeWorkersUnderARunTimeLimitSleepBeforeItRunsOut)
{
    bool realtimeAllowed = false;
    std::thread ([&] { realtimeAllowed = ThreadControl::get().setCurrentThreadTimeCritical().ok; }).join();
    if (! realtimeAllowed)
        GTEST_SKIP() << "this machine grants no real-time priority";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string
    {
        if (! test::setResourceLimit (RLIMIT_RTTIME, 40000)) // 40 ms
            return "could not set RLIMIT_RTTIME";

        RecordingReporter reporter;
        WorkerPool pool ({ 2, 3 }, reporter);
        for (const auto& record : reporter.getRecords())
            if (! record.setPriorityOk)
                return "a worker did not get real-time priority";

        pool.setSpinCount (1 << 30); // far longer than any gap below
        std::vector<std::function<void()>> tasks (4, [] { spinFor (50us); });
        for (int batch = 0; batch < 1500; ++batch) // some 1.5 s of 1 ms blocks
        {
            pool.runBatch (tasks);
            std::this_thread::sleep_for (1ms);
        }

        for (int w = 0; w < pool.getNumWorkers(); ++w)
            if (pool.getWorkerSleeps ((int) w) == 0)
                return "worker " + std::to_string (w) + " never slept";
        return {};
    });
}

TEST (WorkerPool, BusyTimeIsMeasuredOnlyWhileInstrumentationIsOn)
{
    RecordingReporter reporter;
    WorkerPool pool ({ 2, 3 }, reporter);

    std::vector<std::function<void()>> tasks (8, [] { spinFor (100us); });
    const auto totalBusy = [&]
    {
        int64_t sum = 0;
        for (int i = 0; i < pool.getNumWorkers(); ++i)
            sum += pool.getWorkerBusyTicks (i);
        return sum;
    };

    for (int i = 0; i < 20; ++i)
        pool.runBatch (tasks);
    EXPECT_EQ (totalBusy(), 0);

    pool.setInstrumentationEnabled (true);
    for (int i = 0; i < 200 && totalBusy() == 0; ++i)
        pool.runBatch (tasks);
    EXPECT_GT (totalBusy(), 0);
    EXPECT_EQ (WorkerPool::getTicksPerSecond(), 1000000000);

    pool.setInstrumentationEnabled (false);
}

TEST (WorkerPool, PinsTheRealCoreAbove63AndNamesItInTheLine)
{
    FakeThreadControl fake;
    ThreadControl::ScopedReplacement replacement (fake);
    {
        RecordingReporter reporter;
        WorkerPool pool ({ 70, 3 }, reporter);

        EXPECT_EQ (fake.getPinnedCores(), (std::vector<int> { 3, 70 }));

        for (const auto& record : reporter.getRecords())
        {
            const auto line = WorkerPool::formatWorkerDiag (record);
            EXPECT_TRUE (record.mmcssRegistered);
            EXPECT_TRUE (record.mmcssPriorityOk);
            if (record.core == 70)
            {
                EXPECT_EQ (record.requestedAffinity, 0u);
                EXPECT_NE (line.find (" requestedAffinity=cpu70 realtime=SCHED_FIFO rtPriorityOk=1"), std::string::npos) << line;
            }
            else
            {
                EXPECT_NE (line.find (" prevAffinity=0xff requestedAffinity=0x8 realtime=SCHED_FIFO rtPriorityOk=1"), std::string::npos) << line;
            }
        }
    }

    // Each worker asked for "high" and left its registration on the way out.
    EXPECT_EQ (fake.registrations.load(), 2);
    EXPECT_EQ (fake.reverts.load(), 2);
    for (auto priority : fake.requestedPriorities)
        EXPECT_EQ (priority, ThreadControl::ProAudioPriority::high);
}

TEST (WorkerPool, RefusedSetUpIsOnlyReportedAndTheWorkersStillRun)
{
    // A processor that does not exist: the pin fails on this very machine.
    RecordingReporter reporter;
    WorkerPool pool ({ 4000 }, reporter);

    const auto records = reporter.getRecords();
    ASSERT_EQ (records.size(), 1u);
    EXPECT_FALSE (records[0].affinitySetOk);
    EXPECT_EQ (records[0].previousAffinity, 0u);
    // The "Pro Audio" stand-in follows the priority, which the pin does not affect.
    EXPECT_EQ (records[0].mmcssRegistered, records[0].setPriorityOk);

    const auto line = WorkerPool::formatWorkerDiag (records[0]);
    EXPECT_NE (line.find ("[Diag] worker core=4000 threadId="), std::string::npos) << line;
    EXPECT_NE (line.find (" affinitySetOk=0 prevAffinity=0x0 requestedAffinity=cpu4000 realtime="),
               std::string::npos) << line;

    std::atomic<int> runs { 0 };
    std::vector<std::function<void()>> tasks (16, [&] { ++runs; });
    pool.runBatch (tasks);
    EXPECT_EQ (runs.load(), 16);
}

TEST (WorkerPool, FormatsTheWorkerLineFieldByField)
{
    struct Case
    {
        WorkerPool::WorkerDiagRecord record;
        std::string expected;
    };

    WorkerPool::WorkerDiagRecord refused;
    refused.core = 5;
    refused.threadId = 4242;
    refused.priorityBefore = 0;
    refused.priorityAfter = 0;
    refused.setPriorityOk = false;
    refused.affinitySetOk = true;
    refused.previousAffinity = 0xff;
    refused.requestedAffinity = 0x20;
    refused.mmcssError = 95;

    auto granted = refused;
    granted.setPriorityOk = true;
    granted.priorityAfter = 15;
    granted.mmcssRegistered = true;
    granted.mmcssPriorityOk = true;

    for (const auto& c : {
             Case { refused, "[Diag] worker core=5 threadId=4242 priBefore=0 priAfter=0 setPriOk=0 affinitySetOk=1 "
                             "prevAffinity=0xff requestedAffinity=0x20 realtime=refused rtError=95" },
             Case { granted, "[Diag] worker core=5 threadId=4242 priBefore=0 priAfter=15 setPriOk=1 affinitySetOk=1 "
                             "prevAffinity=0xff requestedAffinity=0x20 realtime=SCHED_FIFO rtPriorityOk=1" } })
        EXPECT_EQ (WorkerPool::formatWorkerDiag (c.record), c.expected);
}

TEST (WorkerPool, AThreadThatCannotStartLeavesNoRunningWorkerBehind)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    // In a child process whose address space only has room for a few thread
    // stacks: the constructor must stop and join the workers it started and
    // then throw, not end the process by destroying joinable threads.
    const auto startWithLittleAddressSpace = []
    {
        long pages = 0;
        std::ifstream ("/proc/self/statm") >> pages;
        const rlim_t used = (rlim_t) pages * (rlim_t) sysconf (_SC_PAGESIZE);
        const rlimit limit { used + (48u << 20), used + (48u << 20) };
        setrlimit (RLIMIT_AS, &limit);

        CountingReporter reporter;
        try
        {
            WorkerPool pool (std::vector<int> (64, 2), reporter);
            _exit (2); // every thread started: the limit did not bite
        }
        catch (const std::exception&)
        {
            _exit (reporter.started.load() > 0 ? 0 : 4);
        }
    };

    EXPECT_EXIT (startWithLittleAddressSpace(),
        ::testing::ExitedWithCode (0), "");
}
} // namespace zq
