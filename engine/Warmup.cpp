#include "engine/Warmup.h"

#include <juce_core/juce_core.h>

namespace zq
{
void Warmup::touchLoadedModules()
{
    // The modules first, then the address space: a module loaded in between
    // is simply not part of this run.
    const auto modules = platform::LoadedModules::list();
    touchModules (modules, platform::MemoryRegionMap::capture());
}

Warmup::Totals Warmup::touchModules (const std::vector<platform::LoadedModules::Module>& modules,
                                     const platform::MemoryRegionMap& map,
                                     platform::PageToucher::Method method)
{
    Totals totals;
    if (modules.empty())
    {
        // Enumerating loaded objects cannot fail with an error code here;
        // an empty list is the only failure there is.
        juce::Logger::writeToLog ("[Warmup] No loaded modules listed by the dynamic linker - nothing touched");
        return totals;
    }

    for (const auto& module : modules)
    {
        for (const auto& segment : module.segments)
        {
            if (! segment.readable)
            {
                ++totals.regionsSkipped;
                continue;
            }
            const auto counts = platform::PageToucher::touchRange (segment.begin, segment.end, map, method);
            totals.pagesTouched += counts.pagesTouched;
            totals.regionsSkipped += counts.regionsSkipped;
        }
        totals.imageBytes += module.imageBytes();
        ++totals.modules;
    }

    juce::Logger::writeToLog ("[Warmup] Touched " + juce::String ((juce::uint64) totals.pagesTouched)
                              + " pages across " + juce::String ((juce::uint64) totals.modules)
                              + " modules (" + juce::String ((juce::uint64) (totals.imageBytes / 1048576))
                              + " MB image), " + juce::String ((juce::uint64) totals.regionsSkipped)
                              + " regions skipped");
    return totals;
}
} // namespace zq
