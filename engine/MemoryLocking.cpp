#include "engine/MemoryLocking.h"

#include "platform/MemoryLock.h"

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace zq
{
namespace
{
juce::String megabytes (uint64_t bytes)
{
    return juce::String ((juce::uint64) (bytes / 1048576));
}
} // namespace

bool MemoryLocking::enableWorkingSetPrivilege()
{
    const bool enabled = platform::MemoryLock::get().enableLockPrivilege().enabled;
    juce::Logger::writeToLog (juce::String ("[MemoryLocking] SeIncreaseWorkingSetPrivilege: ")
                              + (enabled ? "enabled" : "FAILED - SetProcessWorkingSetSizeEx HARDWS flag will be rejected."));
    return enabled;
}

void MemoryLocking::lockWorkingSet (uint64_t minimumBytes)
{
    auto& memory = platform::MemoryLock::get();
    const auto hard = memory.lockHard (minimumBytes);
    if (hard.ok)
    {
        juce::Logger::writeToLog ("[MemoryLocking] Working set pinned (hard min=" + megabytes (minimumBytes)
                                  + " MB, max disabled)");
        return;
    }

    const auto soft = memory.lockSoft (minimumBytes);
    if (soft.ok)
        juce::Logger::writeToLog ("[MemoryLocking] Working set hinted only (soft min=" + megabytes (minimumBytes)
                                  + " MB) - hard mode failed err " + juce::String (hard.error));
    else
        juce::Logger::writeToLog ("[MemoryLocking] Working set pinning failed entirely. err1=" + juce::String (hard.error)
                                  + " err2=" + juce::String (soft.error));
}

void MemoryLocking::preTouchHeap()
{
    auto* block = static_cast<unsigned char*> (std::calloc (heapBlockBytes, 1));
    if (block == nullptr)
    {
        juce::Logger::writeToLog ("[MemoryLocking] Heap pre-touch skipped: could not allocate "
                                  + megabytes (heapBlockBytes) + " MB");
        return;
    }

    // Through volatile, so the optimiser keeps every store and the final
    // read instead of dropping them as dead before the free.
    auto* pages = static_cast<volatile unsigned char*> (block);
    for (uint64_t offset = 0; offset < heapBlockBytes; offset += 4096)
        pages[offset] = 1;
    const unsigned char last = pages[heapBlockBytes - 1];
    juce::ignoreUnused (last);

    juce::Logger::writeToLog ("[MemoryLocking] Heap pre-touched: " + megabytes (heapBlockBytes) + " MB");
    std::free (block);
}
} // namespace zq
