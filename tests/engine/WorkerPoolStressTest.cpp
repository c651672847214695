// Thousands of batches of varying size through the worker pool, alternating
// between two task lists the way the rack engine alternates between its
// channel order and its longest-first order. Every task records which batch
// and which list entry ran it; every channel must run exactly once per batch,
// never twice at the same time, and no batch may wait forever.
//
// Built twice: into the engine suite, and on its own with ThreadSanitizer
// (no JUCE, no harness), so it includes nothing but the pool and the standard
// library.

#include "engine/WorkerPool.h"
#include "platform/ThreadControl.h"

#include <gtest/gtest.h>

#include <array>
#include <cerrno>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace zq
{
namespace
{
constexpr int maxChannels = 72;

struct SilentReporter final : WorkerPool::Reporter
{
    void workerStarted (const WorkerPool::WorkerDiagRecord&) override { ++started; }
    void batchStalled (uint64_t) override { ++stalls; }
    std::atomic<int> started { 0 };
    std::atomic<int> stalls { 0 };
};

// Workers kept at ordinary priority, as on a machine that refuses real-time
// scheduling: the batches here keep every worker busy for seconds, and at
// time-critical priority they would starve the audio servers of tests that
// run alongside.
struct TimeSharingThreads final : platform::ThreadControl
{
    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override
    {
        return platform::OsResult::failure (EPERM);
    }

    platform::RealtimeKit::Grant requestTimeCriticalFromService (uint32_t) noexcept override
    {
        platform::RealtimeKit::Grant refused;
        refused.error = EPERM;
        return refused;
    }
};

// The channels of a rack as the tasks see them.
struct Rack
{
    std::array<std::atomic<int>, maxChannels> runsThisBatch {};
    std::array<std::atomic<bool>, maxChannels> running {};
    std::array<std::atomic<int>, maxChannels> workUnits {};
    std::atomic<int> overlaps { 0 };
    std::atomic<int> wrongBatch { 0 };
    std::atomic<uint64_t> currentBatch { 0 };

    void runChannel (int channel, uint64_t batchOfList)
    {
        if (running[(size_t) channel].exchange (true))
            ++overlaps;
        if (batchOfList != currentBatch.load())
            ++wrongBatch;

        ++runsThisBatch[(size_t) channel];

        // A little arithmetic of varying length, so tasks end out of order.
        volatile uint32_t x = (uint32_t) channel;
        for (int i = workUnits[(size_t) channel].load (std::memory_order_relaxed); i > 0; --i)
            x = x * 1664525u + 1013904223u;

        running[(size_t) channel].store (false);
    }
};

// One of the two alternating lists: position p of the batch runs channel
// channelAt[p]. The list remembers which batch it was last handed to.
struct TaskList
{
    Rack* rack = nullptr;
    std::vector<int> channelAt;
    uint64_t batch = 0;

    static void run (void* context, int position)
    {
        auto& list = *static_cast<TaskList*> (context);
        list.rack->runChannel (list.channelAt[(size_t) position], list.batch);
    }
};

struct StressResult
{
    int batches = 0;
    int missedOrRepeated = 0;
    int overlaps = 0;
    int wrongBatch = 0;
};

StressResult runStress (WorkerPool& pool, int batches, unsigned seed)
{
    Rack rack;
    std::mt19937 random (seed);
    std::uniform_int_distribution<int> sizeOf (0, maxChannels);
    std::uniform_int_distribution<int> workOf (0, 400);

    TaskList natural, reversed;
    natural.rack = reversed.rack = &rack;
    natural.channelAt.reserve (maxChannels);
    reversed.channelAt.reserve (maxChannels);
    std::vector<int> order (maxChannels);
    std::vector<std::function<void()>> functions (maxChannels);

    StressResult result;
    for (int b = 0; b < batches; ++b)
    {
        const int size = sizeOf (random);
        for (int c = 0; c < maxChannels; ++c)
        {
            rack.runsThisBatch[(size_t) c] = 0;
            rack.workUnits[(size_t) c] = workOf (random);
        }

        const uint64_t batchNumber = (uint64_t) b + 1;
        rack.currentBatch = batchNumber;

        // Change the run-time settings now and then, as the diagnostics page may.
        if (b % 997 == 0)
            pool.setSpinCount ((b / 997) % 3 == 0 ? 0 : WorkerPool::defaultSpinCount);
        if (b % 1499 == 0 && pool.getNumWorkers() > 0)
            pool.setMaxTasksPerClaim (0, (b / 1499) % 2 == 0 ? 1 : WorkerPool::unlimitedTasksPerClaim);

        switch (b % 3)
        {
            case 0:
            {
                natural.channelAt.resize ((size_t) size);
                for (int p = 0; p < size; ++p)
                    natural.channelAt[(size_t) p] = p;
                natural.batch = batchNumber;
                pool.runBatch (TaskList::run, &natural, nullptr, size);
                break;
            }
            case 1:
            {
                reversed.channelAt.resize ((size_t) size);
                for (int p = 0; p < size; ++p)
                    reversed.channelAt[(size_t) p] = size - 1 - p;
                reversed.batch = batchNumber;
                pool.runBatch (TaskList::run, &reversed, nullptr, size);
                break;
            }
            default:
            {
                // The function-object list, with a longest-first order over
                // the natural list given separately.
                std::vector<float> costs ((size_t) size);
                for (int c = 0; c < size; ++c)
                    costs[(size_t) c] = (float) rack.workUnits[(size_t) c].load();
                WorkerPool::sortLongestFirst (costs.data(), size, order);
                natural.channelAt.resize ((size_t) size);
                for (int p = 0; p < size; ++p)
                    natural.channelAt[(size_t) p] = p;
                natural.batch = batchNumber;

                if (b % 2 == 0)
                {
                    pool.runBatch (TaskList::run, &natural, order.data(), size);
                }
                else
                {
                    functions.resize ((size_t) size);
                    for (int p = 0; p < size; ++p)
                        functions[(size_t) p] = [&rack, channel = order[(size_t) p], batchNumber]
                        { rack.runChannel (channel, batchNumber); };
                    pool.runBatch (functions);
                }
                break;
            }
        }

        for (int c = 0; c < maxChannels; ++c)
            if (rack.runsThisBatch[(size_t) c].load() != (c < size ? 1 : 0))
                ++result.missedOrRepeated;

        ++result.batches;
    }

    result.overlaps = rack.overlaps.load();
    result.wrongBatch = rack.wrongBatch.load();
    return result;
}

// Runs the batches on a thread of their own, as the audio thread would, and
// turns a batch that never returns into a failure instead of a hung test.
StressResult runStressWithDeadline (WorkerPool& pool, int batches, unsigned seed)
{
    auto done = std::async (std::launch::async, [&] { return runStress (pool, batches, seed); });
    if (done.wait_for (std::chrono::minutes (4)) != std::future_status::ready)
    {
        std::fprintf (stderr, "A batch never finished: the worker pool waits forever.\n");
        std::fflush (stderr);
        std::_Exit (3);
    }
    return done.get();
}

int batchCount()
{
    // Fewer under ThreadSanitizer, which slows every atomic operation.
    if (const char* text = std::getenv ("ZQ_STRESS_BATCHES"))
        return std::max (1, std::atoi (text));
    return 20000;
}

std::vector<int> someCores (int count)
{
    const int available = (int) std::max (1u, std::thread::hardware_concurrency());
    std::vector<int> cores;
    for (int i = 0; i < count; ++i)
        cores.push_back (1 + i % std::max (1, available - 1));
    return cores;
}
} // namespace

TEST (WorkerPoolStress, EveryTaskOfEveryBatchRunsExactlyOnceWithAlternatingLists)
{
    struct Case
    {
        int workers;
        unsigned seed;
    };

    TimeSharingThreads timeSharing;
    platform::ThreadControl::ScopedReplacement replacement (timeSharing);

    for (const auto& c : { Case { 6, 11u }, Case { 3, 12u }, Case { 1, 13u } })
    {
        SCOPED_TRACE (c.workers);
        SilentReporter reporter;
        WorkerPool pool (someCores (c.workers), reporter);
        ASSERT_EQ (pool.getNumWorkers(), c.workers);

        const auto result = runStressWithDeadline (pool, batchCount(), c.seed);

        EXPECT_EQ (result.batches, batchCount());
        EXPECT_EQ (result.missedOrRepeated, 0);
        EXPECT_EQ (result.overlaps, 0);
        EXPECT_EQ (result.wrongBatch, 0);
        // Stalls are not counted here: on a loaded machine a batch may take
        // longer than the stall threshold without anything being wrong.
    }
}
} // namespace zq
