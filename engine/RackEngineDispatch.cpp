#include "engine/RackEngine.h"

#include "engine/RackEngineFastTicks.h"
#include "engine/ChannelGraph.h"
#include "engine/ChannelMuteProcessor.h"
#include "engine/CpuTopology.h"
#include "engine/EngineEditLock.h"
#include "engine/PeakMeterProcessor.h"
#include "engine/RackChannel.h"
#include "engine/RackStateXml.h"
#include "engine/WorkerPoolLogReporter.h"
#include "platform/FastTicks.h"
#include "services/EntryProblemLog.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace zq
{
namespace
{
using rackEngineFastTicks::millisecondsPerFastTick;
} // namespace

//==============================================================================
// Dispatch.

void RackEngine::dispatchChannelTasks()
{
    // On the audio thread alone the order changes nothing: list order.
    if (channelTasks.size() < 2 || workerPool == nullptr)
    {
        lastBlockOrdered = false;
        runTaskBatch (channelTasks);
        return;
    }

    if (lptEnabled.load (std::memory_order_relaxed))
    {
        orderTasksLongestFirst();
        lastBlockOrdered = true;
        if (isWorthThePool())
            runTaskBatch (orderedTasks);
        else
            runTasksHere (orderedTasks);
        taskCostsKnown = true;
        return;
    }

    lastBlockOrdered = false;
    runTaskBatch (channelTasks);
}

// A block whose tasks together take less than handing them to the workers
// costs runs on the audio thread alone. Handing over costs a few microseconds
// while the workers spin and several tens while they sleep (each wake is a
// system call here, and the woken thread starts late). The costs are those
// the last blocks measured; until a block has been measured, the pool.
bool RackEngine::isWorthThePool() const
{
    if (! taskCostsKnown || workerPool == nullptr)
        return true;

    float total = 0.0f;
    for (int i = 0; i < cachedTaskCount; ++i)
        total += cachedCosts[(size_t) i];

    const bool workersAsleep = workerPool->getNumSleepingWorkers() > 0;
    return total >= (workersAsleep ? poolWorthWhenAsleepMs : poolWorthWhenAwakeMs);
}

// The costs move a little with every block, so the order is kept up to date
// by an insertion sort of the last one: with no change it is one pass, and
// only the entries that moved are copied again. The result is the one order
// a fresh sort gives (highest cost first, ties by lower channel index).
void RackEngine::orderTasksLongestFirst()
{
    const int count = (int) channelTasks.size();
    auto cost = [this] (int task) {
        return task < maxTimedChannels ? taskCostMs[task].load (std::memory_order_relaxed) : 0.0f;
    };

    const bool fresh = count != cachedTaskCount;
    if (fresh)
        for (int i = 0; i < count; ++i)
            lptOrder[(size_t) i] = i;

    for (int i = 0; i < count; ++i)
        cachedCosts[(size_t) i] = cost (i);

    const auto comesFirst = [this] (int a, int b) {
        const float costA = cachedCosts[(size_t) a];
        const float costB = cachedCosts[(size_t) b];
        return costA > costB || (costA == costB && a < b);
    };

    int firstMoved = fresh ? 0 : count;
    int lastMoved = fresh ? count - 1 : -1;
    for (int j = 1; j < count; ++j)
    {
        const int task = lptOrder[(size_t) j];
        int k = j;
        while (k > 0 && comesFirst (task, lptOrder[(size_t) k - 1]))
        {
            lptOrder[(size_t) k] = lptOrder[(size_t) k - 1];
            --k;
        }
        if (k != j)
        {
            lptOrder[(size_t) k] = task;
            firstMoved = juce::jmin (firstMoved, k);
            lastMoved = juce::jmax (lastMoved, j);
        }
    }

    for (int j = firstMoved; j <= lastMoved; ++j)
        orderedTasks[(size_t) j] = channelTasks[(size_t) lptOrder[(size_t) j]];

    cachedTaskCount = count;
}

// The pool's workers and this thread claim the tasks in list order; the call
// returns when all have finished. Without a pool, or for a single task, the
// audio thread runs them itself in the same order.
void RackEngine::runTaskBatch (const TaskList& tasks)
{
    if (workerPool != nullptr && tasks.size() >= 2)
    {
        workerPool->runBatch (tasks);
        return;
    }

    runTasksHere (tasks);
}

void RackEngine::runTasksHere (const TaskList& tasks)
{
    for (const auto& task : tasks)
        if (task)
            task();
}

void RackEngine::runChannelTask (size_t index)
{
    if (index >= channels.size() || channels[index] == nullptr || channels[index]->graph == nullptr
        || index >= workBuffers.size() || index >= midiBuffers.size())
        return;

    auto& graph = *channels[index]->graph;

    const bool timed = index < (size_t) maxTimedChannels
                       && (lptEnabled.load (std::memory_order_relaxed)
                           || instrumentationEnabled.load (std::memory_order_relaxed));

    // A graph that times its slots reads the clock around them already; its
    // span stands for the task (the meters and the mute are left out).
    const bool graphTimes = timed && graph.timesSlots();
    const auto t0 = timed && ! graphTimes ? platform::FastTicks::now() : 0;
    graph.processBlock (workBuffers[index], midiBuffers[index]);

    // The cost is left in the channel's own graph and folded into the shared
    // cost table by the audio thread after the batch, so that threads running
    // neighbouring channels do not fight over the table's cache lines.
    if (! timed)
        graph.lastBlockTicks = -1;
    else if (! graphTimes)
        graph.lastBlockTicks = platform::FastTicks::now() - t0;
}

// After the batch: every task that measured its channel adds its reading to
// the smoothed cost. A task that found the slot-timing switch turned while
// it ran left no reading.
void RackEngine::foldTaskCosts()
{
    const size_t timedCount = juce::jmin (channels.size(), (size_t) maxTimedChannels);
    for (size_t c = 0; c < timedCount; ++c)
    {
        if (channels[c] == nullptr || channels[c]->graph == nullptr)
            continue;

        const auto ticks = channels[c]->graph->lastBlockTicks;
        if (ticks < 0)
            continue;

        const float ms = (float) ((double) ticks * millisecondsPerFastTick());
        auto& cost = taskCostMs[c];
        cost.store (cost.load (std::memory_order_relaxed) * 0.95f + ms * 0.05f, std::memory_order_relaxed);
    }
}

std::vector<int> RackEngine::getTaskOrder() const
{
    const juce::ScopedLock sl (getCallbackLock());
    std::vector<int> order;

    if (lastBlockOrdered && cachedTaskCount == (int) lptOrder.size())
        return lptOrder;

    for (int i = 0; i < (int) channelTasks.size(); ++i)
        order.push_back (i);
    return order;
}
} // namespace zq
