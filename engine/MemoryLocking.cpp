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
    const auto privilege = platform::MemoryLock::get().enableLockPrivilege();
    const auto limit = privilege.limitBytes == UINT64_MAX ? juce::String ("unlimited")
                                                          : megabytes (privilege.limitBytes) + " MB";
    juce::Logger::writeToLog ("[MemoryLocking] Memory lock limit " + limit
                              + (privilege.enabled ? juce::String (": the whole process can be locked in RAM")
                                                   : juce::String (": too small to lock the whole process in RAM; raise "
                                                                   "\"memlock\" for this user (/etc/security/limits.conf)")));
    return privilege.enabled;
}

void MemoryLocking::lockWorkingSet (uint64_t minimumBytes)
{
    auto& memory = platform::MemoryLock::get();
    const auto hard = memory.lockHard (minimumBytes);
    if (hard.ok)
    {
        juce::Logger::writeToLog ("[MemoryLocking] Whole process locked in RAM (mlockall; " + megabytes (minimumBytes)
                                  + " MB needed now)");
        return;
    }

    const auto soft = memory.lockSoft (minimumBytes);
    if (soft.ok)
        juce::Logger::writeToLog ("[MemoryLocking] Only the loaded modules locked in RAM (up to "
                                  + megabytes (minimumBytes) + " MB) - locking the whole process was refused, err "
                                  + juce::String (hard.error));
    else
        juce::Logger::writeToLog ("[MemoryLocking] Nothing locked in RAM: the whole process refused (err "
                                  + juce::String (hard.error) + "), the loaded modules refused (err "
                                  + juce::String (soft.error) + ")");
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
