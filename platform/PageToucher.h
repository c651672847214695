#pragma once

#include "platform/MemoryRegionMap.h"

#include <cstdint>

namespace zq::platform
{
// Reads one byte of every 4096-byte page of an address range, so the pages
// are resident before real-time code needs them, without ever faulting:
// only readable regions are read, file mappings only as far as their file
// still reaches (a page past a truncated file's end raises SIGBUS), and
// holes in the range are stepped over. Nothing is written.
class PageToucher
{
public:
    static constexpr uintptr_t stride = 4096;

    enum class Method
    {
        // Reads through process_vm_readv on this process: a page that cannot
        // be read (unmapped meanwhile, truncated meanwhile) makes the call
        // report it instead of raising a signal. Also reads file mappings
        // whose file size cannot be checked.
        safeProbe,
        // Plain loads, guarded only by the region map's checks: for systems
        // whose sandbox refuses process_vm_readv.
        directRead
    };

    struct Counts
    {
        uint64_t pagesTouched = 0;
        // Unreadable regions, unmapped holes, file pages past the file's end
        // and pages the probe could not read, one per run.
        uint64_t regionsSkipped = 0;
    };

    // Touches the readable pages of [begin, end) as map describes them.
    static Counts touchRange (uintptr_t begin, uintptr_t end, const MemoryRegionMap& map,
                              Method method = preferredMethod());

    // safeProbe when this process may use it, else directRead.
    static Method preferredMethod();
};
} // namespace zq::platform
