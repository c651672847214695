/*
 * Builds the processor list from sysfs. The CPU folders plus the affinity mask name the
 * processors. Each processor's core is named by its first sibling, and cores are numbered in
 * ascending order of that sibling. Efficiency and scheduling classes are ranks of per-CPU sysfs
 * values. While a ScopedInjection has published a list through the atomic pointer, read returns
 * that list instead. Injections nest by restoring the pointer each one replaced, so they must end
 * in reverse order of creation.
 */
#include "platform/CpuTopologySource.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <sched.h>

namespace zq::platform
{
namespace
{
// Null when nothing is injected; otherwise points at a live ScopedInjection's vector.
std::atomic<const std::vector<CpuTopologySource::Processor>*> injectedTopology { nullptr };

bool readFirstLine (const std::filesystem::path& file, std::string& line)
{
    std::ifstream in (file);
    // False when the file cannot be opened or is empty.
    return in && std::getline (in, line);
}

bool readNumber (const std::filesystem::path& file, long long& value)
{
    std::string line;
    if (! readFirstLine (file, line))
        return false;
    char* end = nullptr;
    value = std::strtoll (line.c_str(), &end, 10);
    // Succeeds when strtoll consumed a number; text after it is ignored.
    return end != line.c_str();
}

// The CPU numbers that have a cpuN folder, ascending.
std::vector<int> listedProcessors (const std::filesystem::path& cpuRoot)
{
    std::vector<int> cpus;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator (cpuRoot, error))
    {
        const auto name = entry.path().filename().string();
        // Example: cpu12 qualifies, while cpufreq and cpuidle do not, nor does a bare cpu.
        if (name.size() > 3 && name.compare (0, 3, "cpu") == 0
            && std::all_of (name.begin() + 3, name.end(), [] (char c) { return c >= '0' && c <= '9'; }))
            cpus.push_back (std::atoi (name.c_str() + 3));
    }
    // Directory order is unspecified, so the numbers are sorted for the binary searches in
    // readFromSysfs.
    std::sort (cpus.begin(), cpus.end());
    return cpus;
}

// The first CPU sharing cpu's physical core: it names the core.
int coreLeaderOf (const std::filesystem::path& cpuDir, int cpu)
{
    // core_cpus_list is tried first, thread_siblings_list as the fallback; a CPU with neither
    // leads its own core.
    for (const char* file : { "topology/core_cpus_list", "topology/thread_siblings_list" })
    {
        std::string line;
        if (readFirstLine (cpuDir / file, line))
        {
            const auto siblings = CpuTopologySource::parseCpuList (line);
            if (! siblings.empty())
                return siblings.front();
        }
    }
    return cpu;
}

// value -> rank among the distinct values (0 for the smallest). All ranks
// are 0 when the values do not differ.
std::map<int, int> rankOf (const std::map<int, long long>& valueByCpu)
{
    std::set<long long> distinct;
    for (const auto& [cpu, value] : valueByCpu)
        distinct.insert (value);

    std::map<int, int> ranks;
    for (const auto& [cpu, value] : valueByCpu)
        ranks[cpu] = (int) std::distance (distinct.begin(), distinct.find (value));
    return ranks;
}

std::map<int, long long> readPerCpu (const std::filesystem::path& cpuRoot, const std::vector<int>& cpus, const char* file)
{
    std::map<int, long long> values;
    for (const int cpu : cpus)
    {
        long long value = 0;
        // CPUs whose file is missing or unreadable are left out of the map, so they get no rank.
        if (readNumber (cpuRoot / ("cpu" + std::to_string (cpu)) / file, value))
            values[cpu] = value;
    }
    return values;
}

std::map<int, int> efficiencyClasses (const std::filesystem::path& devicesRoot,
                                      const std::filesystem::path& cpuRoot,
                                      const std::vector<int>& cpus)
{
    auto capacityRanks = rankOf (readPerCpu (cpuRoot, cpus, "cpu_capacity"));
    const bool capacitiesDiffer = std::any_of (capacityRanks.begin(), capacityRanks.end(),
                                               [] (const auto& entry) { return entry.second != 0; });
    // Capacity ranks win only when at least two values differ.
    if (capacitiesDiffer)
        return capacityRanks;

    // Hybrid Intel processors name their performance and efficiency cores
    // through two PMUs even where cpu_capacity is flat or missing.
    std::map<int, int> classes;
    std::string line;
    if (readFirstLine (devicesRoot / "cpu_atom" / "cpus", line))
        for (const int cpu : CpuTopologySource::parseCpuList (line))
            classes[cpu] = 0;
    // Read after the atom list, so a CPU in both ends as class 1; CPUs in neither are absent and
    // keep the default 0.
    if (readFirstLine (devicesRoot / "cpu_core" / "cpus", line))
        for (const int cpu : CpuTopologySource::parseCpuList (line))
            classes[cpu] = 1;
    return classes;
}
} // namespace

std::vector<CpuTopologySource::Processor> CpuTopologySource::read()
{
    // An injected list is returned as a copy, without filtering by affinity.
    if (const auto* injected = injectedTopology.load())
        return *injected;
    return readFromSysfs ("/sys/devices", allowedProcessors());
}

std::vector<int> CpuTopologySource::allowedProcessors()
{
    // Processors numbered 8192 and above are not reported.
    constexpr int maxCpus = 8192;
    const size_t bytes = CPU_ALLOC_SIZE (maxCpus);
    cpu_set_t* set = CPU_ALLOC (maxCpus);
    std::vector<int> cpus;
    if (set == nullptr)
        return cpus;

    // Pid 0 asks for the calling thread's mask.
    if (sched_getaffinity (0, bytes, set) == 0)
        for (int cpu = 0; cpu < maxCpus; ++cpu)
            if (CPU_ISSET_S ((size_t) cpu, bytes, set))
                cpus.push_back (cpu);

    CPU_FREE (set);
    return cpus;
}

std::vector<CpuTopologySource::Processor> CpuTopologySource::readFromSysfs (const std::string& devicesRoot,
                                                                            const std::vector<int>& allowed)
{
    const std::filesystem::path devices (devicesRoot);
    const auto cpuRoot = devices / "system" / "cpu";
    auto cpus = listedProcessors (cpuRoot);
    // Allowed CPUs without a folder are merged in, keeping the list sorted, so they still get a
    // core and classes.
    for (const int cpu : allowed)
        if (! std::binary_search (cpus.begin(), cpus.end(), cpu))
            cpus.insert (std::upper_bound (cpus.begin(), cpus.end(), cpu), cpu);

    // Number the physical cores over every listed processor, not only the
    // allowed ones, so a core keeps its number whatever the affinity.
    std::map<int, int> leaderOf;
    std::set<int> leaders;
    for (const int cpu : cpus)
    {
        leaderOf[cpu] = coreLeaderOf (cpuRoot / ("cpu" + std::to_string (cpu)), cpu);
        leaders.insert (leaderOf[cpu]);
    }

    const auto efficiency = efficiencyClasses (devices, cpuRoot, cpus);
    const auto scheduling = rankOf (readPerCpu (cpuRoot, cpus, "acpi_cppc/highest_perf"));

    std::vector<Processor> result;
    std::set<int> allowedSet (allowed.begin(), allowed.end());
    for (const int cpu : cpus)
    {
        if (allowedSet.count (cpu) == 0)
            continue;
        Processor p;
        p.logicalIndex = cpu;
        // The core number is the leader's position among all leaders: leaders 0, 2, 4 give cores
        // 0, 1, 2.
        p.physicalCore = (int) std::distance (leaders.begin(), leaders.find (leaderOf[cpu]));
        // Missing class data leaves the Processor defaults of 0.
        if (const auto e = efficiency.find (cpu); e != efficiency.end())
            p.efficiencyClass = e->second;
        if (const auto s = scheduling.find (cpu); s != scheduling.end())
            p.schedulingClass = s->second;
        result.push_back (p);
    }
    return result;
}

std::vector<int> CpuTopologySource::parseCpuList (const std::string& text)
{
    std::vector<int> cpus;
    std::stringstream parts (text);
    std::string part;
    while (std::getline (parts, part, ','))
    {
        char* end = nullptr;
        // Example: in "10-11", strtol stops at '-', so the range branch reads 11 as the end.
        const long first = std::strtol (part.c_str(), &end, 10);
        // Parts with no number, or a negative start, are skipped.
        if (end == part.c_str() || first < 0)
            continue;
        long last = first;
        if (*end == '-')
        {
            char* rangeEnd = nullptr;
            last = std::strtol (end + 1, &rangeEnd, 10);
            // A reversed range such as "5-3" is dropped whole.
            if (rangeEnd == end + 1 || last < first)
                continue;
        }
        // Entries are not sorted or deduplicated: "3,1,1" yields 3 1 1.
        for (long cpu = first; cpu <= last; ++cpu)
            cpus.push_back ((int) cpu);
    }
    return cpus;
}

CpuTopologySource::ScopedInjection::ScopedInjection (std::vector<Processor> processors)
    : previous (nullptr), injected (std::move (processors))
{
    // Saves whatever was injected before, so the destructor can put it back.
    previous = injectedTopology.exchange (&injected);
}

CpuTopologySource::ScopedInjection::~ScopedInjection()
{
    injectedTopology.store (previous);
}
} // namespace zq::platform
