#pragma once

#include <string>
#include <vector>

namespace zq::platform
{
// Where the CPU topology comes from: the logical processors this process may
// run on, each with its physical core and its efficiency class, read from
// sysfs. The topology code orders and labels them; tests inject a machine of
// their choosing (hybrid, SMT, two cores, more than 64 processors).
class CpuTopologySource
{
public:
    struct Processor
    {
        int logicalIndex = 0;    // the kernel's CPU number
        int physicalCore = 0;    // 0-based, numbered in the order the system lists cores
        int efficiencyClass = 0; // 0 = least performance; higher = more performance
        int schedulingClass = 0; // preferred-core rank; 0 when the system gives none
    };

    // The processors allowed to this process, in ascending logical order:
    // the injected list while a ScopedInjection lives, else this machine's.
    static std::vector<Processor> read();

    // The logical processors in this process's affinity (sched_getaffinity),
    // ascending; empty when the call fails.
    static std::vector<int> allowedProcessors();

    // Reads a sysfs tree: devicesRoot stands for /sys/devices, so the CPUs
    // are under devicesRoot/system/cpu. Only the processors in allowed are
    // returned.
    //  - physical core: the first CPU of topology/core_cpus_list (or
    //    thread_siblings_list); cores are numbered by that first CPU.
    //  - efficiency class: the rank of cpu_capacity among the distinct
    //    capacities; when capacities are missing or all equal, the hybrid
    //    PMU lists devicesRoot/cpu_core/cpus (class 1) and cpu_atom/cpus
    //    (class 0); else 0.
    //  - scheduling class: the rank of acpi_cppc/highest_perf among its
    //    distinct values (preferred cores rank higher); else 0.
    static std::vector<Processor> readFromSysfs (const std::string& devicesRoot, const std::vector<int>& allowed);

    // "0-3,8,10-11" -> 0 1 2 3 8 10 11. Malformed parts are ignored.
    static std::vector<int> parseCpuList (const std::string& text);

    // Replaces the machine's topology for the lifetime of the object.
    class ScopedInjection
    {
    public:
        explicit ScopedInjection (std::vector<Processor> processors);
        ~ScopedInjection();

        ScopedInjection (const ScopedInjection&) = delete;
        ScopedInjection& operator= (const ScopedInjection&) = delete;

    private:
        const std::vector<Processor>* previous;
        std::vector<Processor> injected;
    };
};
} // namespace zq::platform
