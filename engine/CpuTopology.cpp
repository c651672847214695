#include "engine/CpuTopology.h"

#include "platform/CpuTopologySource.h"

#include <algorithm>

namespace zq
{
namespace
{
int toClass (int value) noexcept
{
    return juce::jlimit (0, 255, value);
}

uint64_t bitOf (int core) noexcept
{
    return core >= 0 && core < 64 ? uint64_t (1) << core : 0;
}

bool listsCore (const std::vector<CpuCoreInfo>& ordered, int core) noexcept
{
    return std::any_of (ordered.begin(), ordered.end(), [core] (const CpuCoreInfo& c) { return c.logicalIndex == core; });
}

// The core of the one worker a process with no worker core still runs. A
// thread may widen its own affinity: pinned to core 2 where the process was
// given cores 0 and 1 (taskset, a container), the worker would run where the
// process was told not to. So it takes core 2 only where the process may run
// there, else a core of the process the audio thread does not take, else the
// audio core. Without a list (the cores could not be read) nothing is known
// against core 2.
int loneWorkerCore (const std::vector<CpuCoreInfo>& ordered, int audioCore)
{
    if (ordered.empty() || listsCore (ordered, CpuTopology::firstUnlistedWorkerCore))
        return CpuTopology::firstUnlistedWorkerCore;

    for (const auto& core : ordered)
        if (core.logicalIndex != audioCore)
            return core.logicalIndex;
    return audioCore;
}

juce::String labelOf (const std::vector<CpuCoreInfo>& ordered)
{
    if (ordered.back().efficiencyClass < ordered.front().efficiencyClass)
        return "HYBRID";

    const auto [lowest, highest] = std::minmax_element (ordered.begin(), ordered.end(),
        [] (const CpuCoreInfo& a, const CpuCoreInfo& b) { return a.schedulingClass < b.schedulingClass; });

    return highest->schedulingClass > lowest->schedulingClass ? "UNIFORM_WITH_PREFERRED" : "UNIFORM";
}
} // namespace

const std::vector<CpuCoreInfo>& CpuTopology::getOrderedCores()
{
    static const std::vector<CpuCoreInfo> ordered = detect();
    return ordered;
}

bool CpuTopology::isHybrid()
{
    static const bool hybrid = isHybrid (getOrderedCores());
    return hybrid;
}

std::vector<CpuCoreInfo> CpuTopology::detect()
{
    std::vector<CpuCoreInfo> cores;
    for (const auto& processor : platform::CpuTopologySource::read())
    {
        CpuCoreInfo info;
        info.logicalIndex = processor.logicalIndex;
        info.physicalCore = processor.physicalCore >= 0 ? processor.physicalCore : processor.logicalIndex;
        info.efficiencyClass = toClass (processor.efficiencyClass);
        info.schedulingClass = toClass (processor.schedulingClass);
        cores.push_back (info);
    }

    sortBestFirst (cores);

    if (const auto line = describe (cores); line.isNotEmpty())
        juce::Logger::writeToLog (line);

    return cores;
}

void CpuTopology::sortBestFirst (std::vector<CpuCoreInfo>& cores)
{
    std::sort (cores.begin(), cores.end(), [] (const CpuCoreInfo& a, const CpuCoreInfo& b)
    {
        if (a.efficiencyClass != b.efficiencyClass)
            return a.efficiencyClass > b.efficiencyClass;
        return a.logicalIndex < b.logicalIndex;
    });
}

bool CpuTopology::isHybrid (const std::vector<CpuCoreInfo>& ordered)
{
    return ! ordered.empty() && ordered.back().efficiencyClass != ordered.front().efficiencyClass;
}

juce::String CpuTopology::describe (const std::vector<CpuCoreInfo>& ordered)
{
    if (ordered.empty())
        return {};

    const auto label = labelOf (ordered);
    juce::String line = "[CpuTopology] " + label;

    if (label == "HYBRID")
    {
        const auto performance = std::count_if (ordered.begin(), ordered.end(), [&] (const CpuCoreInfo& core)
        {
            return core.efficiencyClass == ordered.front().efficiencyClass;
        });
        const auto efficiency = (int64_t) ordered.size() - performance;
        line << ": " << (int) performance << " P-cores + " << (int) efficiency << " E-cores";
    }

    line << ". Ordered:";
    for (const auto& core : ordered)
        line << " " << core.logicalIndex << "(E" << core.efficiencyClass << ",S" << core.schedulingClass << ")";

    return line;
}

CpuTopology::CoreChoice CpuTopology::chooseCores (const std::vector<CpuCoreInfo>& ordered, int numLogicalProcessors)
{
    CoreChoice choice;
    bool audioCoreFound = false;

    for (const auto& core : ordered)
    {
        if (core.logicalIndex == 0)
            continue;

        if (! audioCoreFound)
        {
            choice.audioCore = core.logicalIndex;
            audioCoreFound = true;
        }
        else
        {
            choice.workerCores.push_back (core.logicalIndex);
        }
    }

    // A process given core 0 alone keeps its audio thread there too: pinned
    // to core 1, it would widen its own affinity past what it was given.
    if (! audioCoreFound && ! ordered.empty())
        choice.audioCore = ordered.front().logicalIndex;

    // Counting cores from 2 up is for a machine whose cores could not be
    // read. A list that was read holds every core the process may run on (a
    // container or taskset may allow two of a machine's eight): cores past
    // it would take workers the process cannot pin, crowding the two it has.
    if (choice.workerCores.empty() && ordered.empty())
        for (int core = firstUnlistedWorkerCore; core < numLogicalProcessors; ++core)
            choice.workerCores.push_back (core);

    // The pool runs one worker even where no core is left for it, and the
    // line that says where the workers run must name it.
    if (choice.workerCores.empty())
        choice.workerCores.push_back (loneWorkerCore (ordered, choice.audioCore));

    choice.audioCoreMask = bitOf (choice.audioCore);
    for (const int core : choice.workerCores)
        choice.audioCoreMask |= bitOf (core);

    return choice;
}

juce::String CpuTopology::describeWorkerPoolStart (const CoreChoice& choice, bool hybrid)
{
    juce::StringArray cores;
    for (const int core : choice.workerCores)
        cores.add (juce::String (core));

    return "[RackEngine] Worker pool started: " + juce::String ((int) choice.workerCores.size())
         + " workers on cores [" + cores.joinIntoString (",") + "]"
         + ", audio callback on core " + juce::String (choice.audioCore)
         + " (hybrid topology: " + (hybrid ? "YES" : "no") + ")";
}
} // namespace zq
