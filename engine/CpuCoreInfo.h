#pragma once

#include <cstdint>

namespace zq
{
// One logical processor as the core choice sees it.
struct CpuCoreInfo
{
    // The processor's number (processor group x 64 + number within the group
    // on systems with groups; the kernel's CPU number here).
    int32_t logicalIndex = 0;
    // The physical core it belongs to, 0-based in the order the system lists
    // cores; the logical index when no core record names it.
    int32_t physicalCore = 0;
    // 0 to 255; higher means more performance (hybrid processors: the
    // performance cores have the higher class).
    int32_t efficiencyClass = 0;
    // 0 to 255; the system's preference among cores of one efficiency class,
    // 0 when the source has none.
    int32_t schedulingClass = 0;

    bool operator== (const CpuCoreInfo& other) const noexcept
    {
        return logicalIndex == other.logicalIndex && physicalCore == other.physicalCore
            && efficiencyClass == other.efficiencyClass && schedulingClass == other.schedulingClass;
    }
};
} // namespace zq
