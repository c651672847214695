#pragma once

#include "platform/LoadedModules.h"
#include "platform/MemoryRegionMap.h"
#include "platform/PageToucher.h"

#include <cstdint>
#include <vector>

namespace zq
{
// Makes the pages of every loaded module resident before the audio path
// runs through them, at start-up and again after each plug-in load (which
// brings new modules). Reads one byte per page and writes nothing; pages
// that cannot be read safely are skipped. Message thread only.
class Warmup
{
public:
    struct Totals
    {
        uint64_t pagesTouched = 0;
        uint64_t modules = 0;
        uint64_t imageBytes = 0;
        uint64_t regionsSkipped = 0;
    };

    // Touches the modules loaded now and writes one "[Warmup]" line.
    static void touchLoadedModules();

    // Touches the given modules as map describes the address space and
    // writes the "[Warmup]" line; an empty list is a failed enumeration.
    static Totals touchModules (const std::vector<platform::LoadedModules::Module>& modules,
                                const platform::MemoryRegionMap& map,
                                platform::PageToucher::Method method = platform::PageToucher::preferredMethod());
};
} // namespace zq
