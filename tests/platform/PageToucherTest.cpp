/*
 * Checks that PageToucher::touchRange brings readable pages into memory while stepping over guard
 * pages, unmapped holes and file pages with nothing behind them, without a SIGBUS ending the
 * process. Each case shapes an address range with mmap, munmap, mprotect or by cutting a mapped
 * file, captures a MemoryRegionMap, touches the range with one or both Methods and compares the
 * returned pagesTouched and regionsSkipped; some cases also check residency through isPresent. One
 * case hands touchRange a map captured before the file was cut, and the module cases touch every
 * readable segment that LoadedModules lists.
 */
#include "platform/LoadedModules.h"
#include "platform/MemoryInfo.h"
#include "platform/PageToucher.h"

#include "harness/CutLibraryCopy.h"
#include "harness/InChildProcess.h"
#include "harness/TestHome.h"

#include <gtest/gtest.h>


#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
constexpr size_t page = 4096;
using Method = PageToucher::Method;

// Most cases loop over both, so each expectation must hold for either method; SCOPED_TRACE names
// the one that failed.
const Method bothMethods[] = { Method::safeProbe, Method::directRead };

const char* nameOf (Method method)
{
    return method == Method::safeProbe ? "safe probe" : "direct read";
}

// Whether the page at address is present in this process's page tables.
bool isPresent (uintptr_t address)
{
    // A failed open or short read yields false, the same answer as an absent page.
    const int fd = open ("/proc/self/pagemap", O_RDONLY);
    uint64_t entry = 0;
    // Each virtual page has one 8-byte entry, so the offset is the page number times 8: address
    // 0x5000 gives page 5 and offset 40.
    const bool read = fd >= 0 && pread (fd, &entry, sizeof entry, (off_t) (address / page * sizeof entry)) == sizeof entry;
    if (fd >= 0)
        close (fd);
    // Bit 63 of a pagemap entry is set when the page is present in RAM.
    return read && (entry >> 63) != 0;
}

uintptr_t addressOf (const void* p)
{
    return reinterpret_cast<uintptr_t> (p);
}

// A file of 16 pages mapped shared and read-only, then cut to 5.5 pages: the
// pages from the 7th on have no file behind them and raise SIGBUS when read.
struct TruncatedFileMapping
{
    std::string path = test::TestHome::path() + "/truncated.bin";
    char* base = nullptr;

    // With truncateNow false all 16 pages stay backed until truncate() is called, so a region map
    // can be captured first.
    explicit TruncatedFileMapping (bool truncateNow = true)
    {
        const int fd = open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
        EXPECT_GE (fd, 0);
        EXPECT_EQ (ftruncate (fd, 16 * page), 0);
        // Shared over the file itself, so reading a page past the file's later end raises SIGBUS
        // instead of giving zeros.
        base = static_cast<char*> (mmap (nullptr, 16 * page, PROT_READ, MAP_SHARED, fd, 0));
        EXPECT_NE (base, MAP_FAILED);
        close (fd);
        if (truncateNow)
            truncate();
    }
    ~TruncatedFileMapping()
    {
        munmap (base, 16 * page);
        unlink (path.c_str());
    }
    // 5 * 4096 + 2048 = 22528 bytes: page 5 keeps its first half and stays readable, pages 6 to 15
    // lose all backing.
    void truncate() const { EXPECT_EQ (::truncate (path.c_str(), (off_t) (5 * page + page / 2)), 0); }
    uintptr_t begin() const { return addressOf (base); }
    uintptr_t end() const { return addressOf (base + 16 * page); }
};
} // namespace

TEST (PageToucher, TouchesReadablePagesAndSkipsAGuardInTheMiddle)
{
    for (const auto method : bothMethods)
    {
        SCOPED_TRACE (nameOf (method));
        auto* base = static_cast<char*> (mmap (nullptr, 16 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE (base, MAP_FAILED);
        // Pages 6 to 9 become one PROT_NONE run: 16 - 4 = 12 pages can be touched and the four
        // count as one skipped region.
        ASSERT_EQ (mprotect (base + 6 * page, 4 * page, PROT_NONE), 0);

        const auto counts = PageToucher::touchRange (addressOf (base), addressOf (base + 16 * page),
                                                     MemoryRegionMap::capture(), method);
        EXPECT_EQ (counts.pagesTouched, 12u);
        EXPECT_EQ (counts.regionsSkipped, 1u);
        for (size_t i = 0; i < 16; ++i)
            EXPECT_EQ (isPresent (addressOf (base + i * page)), i < 6 || i >= 10) << "page " << i;
        munmap (base, 16 * page);
    }
}

TEST (PageToucher, StepsOverAnUnmappedHole)
{
    for (const auto method : bothMethods)
    {
        SCOPED_TRACE (nameOf (method));
        auto* base = static_cast<char*> (mmap (nullptr, 12 * page, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ASSERT_NE (base, MAP_FAILED);
        // Pages 4 to 7 go, leaving two 4-page mappings around a hole that counts as one skipped
        // region, with 8 pages touched.
        ASSERT_EQ (munmap (base + 4 * page, 4 * page), 0);

        const auto counts = PageToucher::touchRange (addressOf (base), addressOf (base + 12 * page),
                                                     MemoryRegionMap::capture(), method);
        EXPECT_EQ (counts.pagesTouched, 8u);
        EXPECT_EQ (counts.regionsSkipped, 1u);
        munmap (base, 4 * page);
        munmap (base + 8 * page, 4 * page);
    }
}

TEST (PageToucher, ATruncatedFileMappingNeverRaisesSigbus)
{
    for (const auto method : bothMethods)
    {
        SCOPED_TRACE (nameOf (method));
        TruncatedFileMapping mapping;
        const auto counts = PageToucher::touchRange (mapping.begin(), mapping.end(), MemoryRegionMap::capture(), method);
        // Pages 0 to 5 have file behind them (the 6th only in part).
        EXPECT_EQ (counts.pagesTouched, 6u);
        // Pages 6 to 15 form one run without backing, so exactly one region is skipped.
        EXPECT_EQ (counts.regionsSkipped, 1u);
    }
}

TEST (PageToucher, TheSafeProbeSurvivesAFileCutAfterTheMapWasRead)
{
    if (PageToucher::preferredMethod() != Method::safeProbe)
        GTEST_SKIP() << "this sandbox refuses process_vm_readv";

    // The region map still believes all 16 pages have file behind them.
    TruncatedFileMapping mapping (false);
    // Captured while all 16 pages still have file behind them, so the map cannot tell touchRange
    // which pages lost it.
    const auto staleMap = MemoryRegionMap::capture();
    mapping.truncate();

    // Same counts as with a fresh map, so the safe probe itself must find the 10 pages without
    // backing.
    const auto counts = PageToucher::touchRange (mapping.begin(), mapping.end(), staleMap, Method::safeProbe);
    EXPECT_EQ (counts.pagesTouched, 6u);
    EXPECT_EQ (counts.regionsSkipped, 1u); // the ten pages past the end, one run
}

TEST (PageToucher, AMappedFileThatWasDeletedIsReadOnlyByTheSafeProbe)
{
    const std::string path = test::TestHome::path() + "/deleted.bin";
    const int fd = open (path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE (fd, 0);
    ASSERT_EQ (ftruncate (fd, 8 * page), 0);
    auto* base = static_cast<char*> (mmap (nullptr, 8 * page, PROT_READ, MAP_SHARED, fd, 0));
    ASSERT_NE (base, MAP_FAILED);
    close (fd);
    unlink (path.c_str()); // its size can no longer be checked

    const auto map = MemoryRegionMap::capture();
    const auto direct = PageToucher::touchRange (addressOf (base), addressOf (base + 8 * page), map, Method::directRead);
    // The direct read must not touch a single page here and counts the mapping as one skipped
    // region, while the safe probe below reads all 8.
    EXPECT_EQ (direct.pagesTouched, 0u);
    EXPECT_EQ (direct.regionsSkipped, 1u);

    if (PageToucher::preferredMethod() == Method::safeProbe)
    {
        const auto probed = PageToucher::touchRange (addressOf (base), addressOf (base + 8 * page), map, Method::safeProbe);
        EXPECT_EQ (probed.pagesTouched, 8u);
        EXPECT_EQ (probed.regionsSkipped, 0u);
    }
    munmap (base, 8 * page);
}

// A shared library loaded from a copy that is then cut to one page: every
// later page of its code and data would raise SIGBUS. Touching all modules
// must survive it. Runs in a child: the broken library stays loaded there.
TEST (PageToucher, TouchingEveryModuleSurvivesALibraryWhoseFileWasCut)
{
    const test::CutLibraryCopy copy ("libzq-cut-copy.so");
    if (! copy.exists())
        GTEST_SKIP() << "no zlib loaded to copy";

    // The cut library stays loaded until the child exits, so the parent's modules are never
    // affected.
    ZQ_EXPECT_IN_CHILD_PROCESS ([&]() -> std::string {
        if (const auto error = copy.loadAndCut(); ! error.empty())
            return error;

        const auto map = MemoryRegionMap::capture();
        bool sawCopy = false;
        for (const auto method : bothMethods)
        {
            for (const auto& module : LoadedModules::list())
            {
                PageToucher::Counts moduleCounts;
                for (const auto& segment : module.segments)
                {
                    if (! segment.readable)
                        continue;
                    // Counts are summed per module over its readable segments, since the cut part
                    // may fall in any of them.
                    const auto counts = PageToucher::touchRange (segment.begin, segment.end, map, method);
                    moduleCounts.pagesTouched += counts.pagesTouched;
                    moduleCounts.regionsSkipped += counts.regionsSkipped;
                }
                if (module.path == copy.path())
                {
                    sawCopy = true;
                    // The copy needs both a skipped region for the pages past the cut and at least
                    // one touched page, the one that remains.
                    if (moduleCounts.regionsSkipped == 0)
                        return std::string ("nothing of the cut library was skipped with ") + nameOf (method);
                    if (moduleCounts.pagesTouched == 0)
                        return "not even its first page was touched";
                }
            }
        }
        // sawCopy guards against the checks above never running because the copy was not listed.
        return sawCopy ? "" : "the copy is not among the loaded modules";
    });
}

// After touching, every page of every module that may be read safely is in
// this process's page tables.
TEST (PageToucher, EveryReadablePageOfEveryModuleBecomesPresent)
{
    const auto modules = LoadedModules::list();
    const auto map = MemoryRegionMap::capture();
    const auto pageBytes = MemoryInfo::pageBytes();
    uint64_t checked = 0;
    std::vector<std::string> missing;

    for (const auto& module : modules)
        for (const auto& segment : module.segments)
        {
            if (! segment.readable)
                continue;
            PageToucher::touchRange (segment.begin, segment.end, map);
            for (uintptr_t a = segment.begin; a < segment.end; a += page)
            {
                const auto* region = map.regionContaining (a);
                // Pages outside any region, or at or past the region's readableEnd, are neither
                // counted nor expected present.
                if (region == nullptr || a >= region->readableEnd (pageBytes))
                    continue;
                ++checked;
                if (! isPresent (a) && missing.size() < 10)
                    missing.push_back (module.path + " @" + std::to_string (a - module.imageBegin));
            }
        }

    // More than 100 checked pages shows the loop covered the modules rather than passing over
    // nearly everything.
    EXPECT_GT (checked, 100u);
    // The streamed message is evaluated only when the expectation fails, that is when missing
    // holds an entry; at most 10 are kept.
    EXPECT_TRUE (missing.empty()) << missing.front();
}
} // namespace zq::platform
