// How much the worker pool gains over running a block's channel tasks inline,
// and what one batch costs when its tasks do nothing.
//
//   zq_workerpoolbench [workers]     (default: every processor but 0 and 1;
//                                    workers take processors 2, 3, ... and wrap to 0)
//
// The calling thread plays the audio thread: pinned to processor 1 at
// time-critical priority where the system allows it; the workers take the
// processors after it. Figures are wall-clock times of runBatch; the machine's
// load average is printed before and after, since other work on the machine
// changes them.

#include "engine/WorkerPool.h"
#include "platform/ThreadControl.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace
{
using Clock = std::chrono::steady_clock;
using zq::WorkerPool;
using zq::platform::ThreadControl;

// Keeps the output to exceptions: a worker is reported only when its pinning or its time-critical
// priority failed, and each stalled batch is reported by its number.
struct QuietReporter final : WorkerPool::Reporter
{
    void workerStarted (const WorkerPool::WorkerDiagRecord& record) override
    {
        if (! record.affinitySetOk || ! record.setPriorityOk)
            std::printf ("note: worker on core %d: pinned %d, time-critical %d\n",
                         record.core, record.affinitySetOk ? 1 : 0, record.setPriorityOk ? 1 : 0);
    }
    void batchStalled (uint64_t stallNumber) override { std::printf ("note: stall #%llu\n", (unsigned long long) stallNumber); }
};

// Reads the first line of /proc/loadavg; where that file cannot be opened, getline extracts
// nothing and the text stays empty.
std::string loadAverage()
{
    std::string text;
    std::getline (std::ifstream ("/proc/loadavg"), text);
    return text;
}

// Arithmetic the compiler cannot remove: a chain of dependent multiplies.
uint32_t spinWork (uint64_t iterations, uint32_t seed) noexcept
{
    uint32_t x = seed;
    for (uint64_t i = 0; i < iterations; ++i)
        x = x * 1664525u + 1013904223u;
    return x;
}

// Every spin result is added here, so the computed values have a visible use.
std::atomic<uint32_t> sink { 0 };

// Takes the best of five rounds of 20 million iterations. The minimum is used rather than the
// mean, so a round slowed by preemption does not inflate the figure. For example, a fastest round
// of 10 ms gives 10,000,000 / 20,000,000 = 0.5 ns.
double nanosecondsPerIteration()
{
    constexpr uint64_t iterations = 20'000'000;
    double best = 1e9;
    for (int round = 0; round < 5; ++round)
    {
        const auto start = Clock::now();
        sink += spinWork (iterations, (uint32_t) round);
        const double ns = (double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count();
        best = std::min (best, ns / (double) iterations);
    }
    return best;
}

struct WorkContext
{
    uint64_t iterations = 0;
};

// Each task seeds its chain with its own index. A relaxed add is enough because only the
// accumulated sum is kept.
void fixedWorkTask (void* context, int index)
{
    sink.fetch_add (spinWork (static_cast<WorkContext*> (context)->iterations, (uint32_t) index), std::memory_order_relaxed);
}

void emptyTask (void*, int) {}

struct Percentiles
{
    double median = 0, p99 = 0;
};

// Takes the vector by value, so sorting does not reorder the caller's times; the vector must not
// be empty. The median is the upper middle value (index 15 of 30). The 99th percentile is
// floor(size × 0.99), clamped to the last index: 2000 values give index 1980, and 30 values give
// 29.
Percentiles percentilesOf (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    Percentiles p;
    p.median = values[values.size() / 2];
    p.p99 = values[std::min (values.size() - 1, (size_t) ((double) values.size() * 0.99))];
    return p;
}

template <typename Body>
double medianMicroseconds (int repetitions, Body body)
{
    std::vector<double> times;
    for (int r = 0; r < repetitions; ++r)
    {
        const auto start = Clock::now();
        body();
        times.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count() / 1000.0);
    }
    return percentilesOf (times).median;
}

void speedUps (WorkerPool& pool, int workers, double nsPerIteration)
{
    std::printf ("\nSpeed-up of a batch over running it inline (median of 30 batches):\n");
    std::printf ("  %-10s %-4s %12s %12s %9s %9s\n", "task", "N", "inline us", "pool us", "speed-up", "target");

    for (const double taskMicros : { 5.0, 20.0, 100.0 })
    {
        WorkContext context;
        // Converts the wanted task length into iterations. For example, 20 us at 0.5 ns per
        // iteration gives 40,000 iterations.
        context.iterations = (uint64_t) (taskMicros * 1000.0 / nsPerIteration);

        for (const int tasks : { 8, 32, 64 })
        {
            const double inlineUs = medianMicroseconds (30, [&]
            {
                for (int t = 0; t < tasks; ++t)
                    fixedWorkTask (&context, t);
            });
            const double poolUs = medianMicroseconds (30, [&] { pool.runBatch (fixedWorkTask, &context, nullptr, tasks); });
            // The target is 70% of the ideal parallelism: the workers plus the calling thread,
            // capped at the task count. With 6 workers and 8 tasks, that is 0.7 × 7 = 4.9.
            const double target = 0.7 * std::min (workers + 1, tasks);
            std::printf ("  %-10s %-4d %12.1f %12.1f %9.2f %9.2f\n",
                         (std::to_string ((int) taskMicros) + " us").c_str(), tasks, inlineUs, poolUs, inlineUs / poolUs, target);
        }
    }
}

void emptyBatchCost (WorkerPool& pool, int workers, bool asleep)
{
    constexpr int tasks = 8;
    // Fewer batches are run asleep, because each one may first wait up to 100 ms for the workers
    // to go to sleep.
    const int batches = asleep ? 2000 : 20000;
    // A spin count of 0 for the asleep case leaves workers no spinning between batches. The count
    // is not restored afterwards, which is why main runs the spinning case first.
    pool.setSpinCount (asleep ? 0 : WorkerPool::defaultSpinCount);

    std::vector<double> times;
    times.reserve ((size_t) batches);
    for (int b = 0; b < batches; ++b)
    {
        if (asleep)
        {
            // Wait until every worker sleeps on the sequence word.
            const auto giveUp = Clock::now() + std::chrono::milliseconds (100);
            // The wait gives up after 100 ms, so a worker that never sleeps cannot hang the run;
            // the batch is then timed anyway.
            while (pool.getNumSleepingWorkers() < workers && Clock::now() < giveUp)
                std::this_thread::sleep_for (std::chrono::microseconds (200));
        }
        else
        {
            // A short gap, well inside the workers' spin.
            const auto until = Clock::now() + std::chrono::microseconds (5);
            // Busy-waits instead of sleeping, so the calling thread keeps its processor and the
            // gap stays short.
            while (Clock::now() < until) {}
        }

        const auto start = Clock::now();
        pool.runBatch (emptyTask, nullptr, nullptr, tasks);
        times.push_back ((double) std::chrono::duration_cast<std::chrono::nanoseconds> (Clock::now() - start).count() / 1000.0);
    }

    const auto p = percentilesOf (times);
    std::printf ("  workers %-9s batch of %d empty tasks: median %7.2f us, 99th percentile %7.2f us (%d batches)\n",
                 asleep ? "asleep:" : "spinning:", tasks, p.median, p.p99, batches);
}
} // namespace

int main (int argc, char** argv)
{
    const int processors = (int) std::max (1u, std::thread::hardware_concurrency());
    // A non-numeric argument parses as 0 and becomes 1. By default, 8 processors give 6 workers on
    // processors 2 to 7.
    const int workers = argc > 1 ? std::max (1, std::atoi (argv[1])) : std::max (1, processors - 2);

    std::vector<int> cores;
    // With 4 processors and 4 workers, the cores are 2, 3, 0 and 1, so the last worker shares
    // processor 1 with the calling thread.
    for (int i = 0; i < workers; ++i)
        cores.push_back ((2 + i) % processors);

    auto& control = ThreadControl::get();
    // A failure here does not stop the run; it only shows in the printed header.
    const bool pinned = control.pinCurrentThreadToCore (1).ok;
    const bool realtime = control.setCurrentThreadTimeCritical().ok;

    std::printf ("WorkerPool benchmark: %d processors, %d workers, calling thread pinned %d, time-critical %d\n",
                 processors, workers, pinned ? 1 : 0, realtime ? 1 : 0);
    std::printf ("load average before: %s\n", loadAverage().c_str());

    const double nsPerIteration = nanosecondsPerIteration();
    std::printf ("arithmetic: %.3f ns per iteration\n", nsPerIteration);

    QuietReporter reporter;
    {
        // The pool lives in this block, so it is destroyed before the final load average is read.
        WorkerPool pool (cores, reporter);
        speedUps (pool, workers, nsPerIteration);

        // The lifted limits are put back to one task per claim afterwards, so the empty-batch
        // figures below use the same claims as the first table.
        if (workers >= 6)
        {
            std::printf ("\nThe same with the first two workers' one-task claim limit lifted:\n");
            pool.setMaxTasksPerClaim (0, WorkerPool::unlimitedTasksPerClaim);
            pool.setMaxTasksPerClaim (1, WorkerPool::unlimitedTasksPerClaim);
            speedUps (pool, workers, nsPerIteration);
            pool.setMaxTasksPerClaim (0, 1);
            pool.setMaxTasksPerClaim (1, 1);
        }

        std::printf ("\nCost of a batch whose tasks do nothing (publish to all done):\n");
        emptyBatchCost (pool, workers, false);
        emptyBatchCost (pool, workers, true);
    }

    std::printf ("\nload average after: %s\n", loadAverage().c_str());
    return 0;
}
