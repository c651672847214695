/*
 * Checks that the warm-up pass reads the pages of loaded module images and sums up its work in one
 * log line. Warmup::touchModules takes a module list from LoadedModules and a region map from
 * MemoryRegionMap::capture, and returns counts of modules, image bytes, pages touched and regions
 * skipped. Hand-built modules over anonymous memory pin exact counts for a guard gap and an
 * unreadable segment under both PageToucher methods. A child process checks that a library whose
 * file was cut short still leaves the pass to log its totals.
 */
#include "engine/Warmup.h"

#include "harness/CapturedLog.h"
#include "harness/CutLibraryCopy.h"
#include "harness/InChildProcess.h"

#include <gtest/gtest.h>

#include <sys/mman.h>

namespace zq
{
namespace
{
using platform::LoadedModules;
using platform::MemoryRegionMap;
using platform::PageToucher;

// Mappings below are laid out in whole pages of this size.
constexpr uintptr_t page = 4096;

uintptr_t addressOf (const void* p)
{
    return reinterpret_cast<uintptr_t> (p);
}
} // namespace

TEST (Warmup, WritesItsTotalsForThisProcess)
{
    test::CapturedLog log;
    const auto modules = LoadedModules::list();
    const auto totals = Warmup::touchModules (modules, MemoryRegionMap::capture());

    uint64_t imageBytes = 0;
    for (const auto& m : modules)
        imageBytes += m.imageBytes();

    // The totals must cover every listed module and the sum of their image sizes.
    EXPECT_EQ (totals.modules, modules.size());
    EXPECT_EQ (totals.imageBytes, imageBytes);
    EXPECT_GT (totals.pagesTouched, 100u);
    // Megabytes are whole, by integer division of the image bytes by 1048576.
    const auto expected = "[Warmup] Touched " + juce::String (totals.pagesTouched) + " pages across "
                          + juce::String (modules.size()) + " modules (" + juce::String (imageBytes / 1048576)
                          + " MB image), " + juce::String (totals.regionsSkipped) + " regions skipped";
    EXPECT_EQ (log.lines(), std::vector<juce::String> { expected });
}

TEST (Warmup, AnEmptyModuleListIsAFailedEnumeration)
{
    test::CapturedLog log;
    const auto totals = Warmup::touchModules ({}, MemoryRegionMap::capture());
    EXPECT_EQ (totals.pagesTouched, 0u);
    // An empty list yields this line in place of a totals line with zero counts.
    EXPECT_EQ (log.lines(), std::vector<juce::String> { "[Warmup] No loaded modules listed by the dynamic linker - nothing touched" });
}

// Two made-up modules over anonymous memory: one with a guard in the middle
// of its image, one whose only segment is not readable.
TEST (Warmup, GuardsAndUnreadableSegmentsCountAsSkippedRegions)
{
    // Twenty readable pages; pages 6 to 9 then become a guard inside the first module, which spans
    // pages 0 to 15.
    auto* image = static_cast<char*> (mmap (nullptr, 20 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (image, MAP_FAILED);
    ASSERT_EQ (mprotect (image + 6 * page, 4 * page, PROT_NONE), 0);

    LoadedModules::Module guarded;
    guarded.path = "guarded";
    guarded.imageBegin = addressOf (image);
    guarded.imageEnd = addressOf (image + 16 * page);
    guarded.segments = { { guarded.imageBegin, guarded.imageEnd, true } };

    LoadedModules::Module unreadable;
    unreadable.path = "unreadable";
    unreadable.imageBegin = addressOf (image + 16 * page);
    unreadable.imageEnd = addressOf (image + 20 * page);
    unreadable.segments = { { unreadable.imageBegin, unreadable.imageEnd, false } };

    for (const auto method : { PageToucher::Method::safeProbe, PageToucher::Method::directRead })
    {
        test::CapturedLog log;
        // Expected: the guarded module gives 16 - 4 = 12 pages and skips the guard, the unreadable
        // one touches none and skips one region, so 12 pages and 2 regions; 20 pages are 80 KiB, 0
        // MB.
        Warmup::touchModules ({ guarded, unreadable }, MemoryRegionMap::capture(), method);
        EXPECT_EQ (log.lines(), std::vector<juce::String> {
                                    "[Warmup] Touched 12 pages across 2 modules (0 MB image), 2 regions skipped" });
    }
    munmap (image, 20 * page);
}

// A plug-in library whose file was cut short while loaded: warming it up
// must not raise SIGBUS. Runs in a child, which keeps the broken library.
TEST (Warmup, SurvivesALoadedLibraryWhoseFileWasCut)
{
    const test::CutLibraryCopy copy ("libzq-warmup-cut.so");
    // Without a loaded zlib there is no library to copy and cut.
    if (! copy.exists())
        GTEST_SKIP() << "no zlib loaded to copy";

    ZQ_EXPECT_IN_CHILD_PROCESS ([&]() -> std::string {
        if (const auto error = copy.loadAndCut(); ! error.empty())
            return error;
        test::CapturedLog log;
        Warmup::touchLoadedModules();
        const auto lines = log.linesStartingWith ("[Warmup] Touched ");
        // An empty string reports success; anything else is the failure text.
        return lines.size() == 1 ? "" : "no warm-up line: " + log.text().toStdString();
    });
}
} // namespace zq
