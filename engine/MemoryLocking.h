#pragma once

#include <cstdint>

namespace zq
{
// Keeps the process's memory resident for real-time work. Each call writes
// one "[MemoryLocking]" line saying what it achieved; none is fatal. Message
// thread only.
class MemoryLocking
{
public:
    static constexpr uint64_t startupMinimumBytes = 268435456; // 256 MB
    static constexpr uint64_t heapBlockBytes = 67108864;       // 64 MB

    // Enables what the hard lock needs; returns whether it is enabled.
    static bool enableWorkingSetPrivilege();

    // A hard minimum working set, or the soft one when the hard call fails.
    static void lockWorkingSet (uint64_t minimumBytes);

    // Commits and touches a 64 MB heap block, then frees it.
    static void preTouchHeap();
};
} // namespace zq
