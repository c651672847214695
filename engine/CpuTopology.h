#pragma once

#include "engine/CpuCoreInfo.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace zq
{
// The machine's logical processors, best first, and the choice of the audio
// core and the worker cores made from them. The list is read once per process
// (processors added or parked later are not seen).
class CpuTopology
{
public:
    // The cores the rack engine runs on: one for the audio callback thread,
    // the rest for the worker pool, and a mask of both for cores 0 to 63.
    struct CoreChoice
    {
        int audioCore = 1;
        std::vector<int> workerCores;
        uint64_t audioCoreMask = 0;
    };

    // Where workers go on a machine whose cores could not be read: cores 2
    // and up, leaving 0 to the system and 1 to the audio thread.
    static constexpr int firstUnlistedWorkerCore = 2;

    // The cached ordered list; the first call detects it and writes the
    // "[CpuTopology]" line.
    static const std::vector<CpuCoreInfo>& getOrderedCores();
    // The cached list's hybrid flag.
    static bool isHybrid();

    // Reads the processors from the platform source, orders them and writes
    // the "[CpuTopology]" line (none for an empty list). Not cached.
    static std::vector<CpuCoreInfo> detect();

    // Efficiency class descending, then logical index ascending; the
    // scheduling class does not take part.
    static void sortBestFirst (std::vector<CpuCoreInfo>& cores);

    // True when the list is non-empty and its last entry's efficiency class
    // differs from its first's.
    static bool isHybrid (const std::vector<CpuCoreInfo>& ordered);

    // The "[CpuTopology] ..." line for an ordered list; empty for an empty list.
    static juce::String describe (const std::vector<CpuCoreInfo>& ordered);

    // The audio core is the first listed processor other than 0 (0 when it
    // is the only one listed); every later such processor is a worker core.
    // Without a list, the workers take 2 to numLogicalProcessors - 1. The
    // pool always runs one worker at least: where no core is left for it,
    // the choice names the one it runs on, a listed core when there is a
    // list.
    static CoreChoice chooseCores (const std::vector<CpuCoreInfo>& ordered, int numLogicalProcessors);

    // "[RackEngine] Worker pool started: ..." for a choice.
    static juce::String describeWorkerPoolStart (const CoreChoice& choice, bool hybrid);
};
} // namespace zq
