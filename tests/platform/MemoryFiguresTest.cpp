/*
 * Checks the process's memory figures from three angles: MemoryInfo's parsing of statm text and
 * its live resident, virtual and physical sizes; MemoryRegionMap's parsing of maps lines and its
 * lookups by address; and LoadedModules' list of the executable and its libraries with their
 * segments. Some tests build their input by hand, such as a maps text tied to a real file's inode.
 * Others read the running process itself.
 */
#include "platform/LoadedModules.h"
#include "platform/MemoryInfo.h"
#include "platform/MemoryRegionMap.h"

#include "harness/TestHome.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <dlfcn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace zq::platform
{
TEST (MemoryInfo, ReadsStatmFields)
{
    // statmField takes the field at the given index and multiplies it by the page size: field 1 of
    // this text is 25, giving 25 * 4096 = 102400.
    EXPECT_EQ (MemoryInfo::statmField ("100 25 10 1 0 30 0", 0, 4096), 100u * 4096);
    EXPECT_EQ (MemoryInfo::statmField ("100 25 10 1 0 30 0", 1, 4096), 25u * 4096);
    // A missing field gives 0, and so does empty text.
    EXPECT_EQ (MemoryInfo::statmField ("100", 1, 4096), 0u);
    EXPECT_EQ (MemoryInfo::statmField ("", 0, 4096), 0u);
}

TEST (MemoryInfo, ResidentMemoryFollowsTouchedPagesAndStaysBelowPhysical)
{
    EXPECT_EQ (MemoryInfo::physicalBytes(), (uint64_t) sysconf (_SC_PHYS_PAGES) * (uint64_t) sysconf (_SC_PAGESIZE));

    // 64 MiB. Writing one byte into every 4096-byte page makes each page resident, yet the check
    // below asks for only half of that growth.
    constexpr size_t bytes = 64u << 20;
    const auto before = MemoryInfo::residentBytes();
    ASSERT_GT (before, 0u);
    auto* block = static_cast<char*> (mmap (nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE (block, MAP_FAILED);
    for (size_t offset = 0; offset < bytes; offset += 4096)
        block[offset] = 1;

    const auto after = MemoryInfo::residentBytes();
    EXPECT_GE (after, before + bytes / 2);
    EXPECT_LT (after, MemoryInfo::physicalBytes());
    EXPECT_GE (MemoryInfo::virtualBytes(), after);
    munmap (block, bytes);
}

TEST (MemoryRegionMap, ParsesMapsLinesAndFindsRegions)
{
    const auto file = std::filesystem::path (test::TestHome::path()) / "region map file";
    std::ofstream (file) << std::string (10000, 'x');
    struct stat info {};
    ASSERT_EQ (stat (file.c_str(), &info), 0);

    // The first line carries the real file's inode, so its size can be read. The fifth line names
    // the same file with another inode, and the deleted file's line cannot be matched, so both
    // sizes are -1. The garbage line is skipped, leaving 5 regions from 6 lines.
    const std::string text =
        "10000-12000 r-xp 00000000 08:01 " + std::to_string (info.st_ino) + "    " + file.string() + "\n"
        "12000-14000 ---p 00000000 00:00 0 \n"
        "20000-30000 rw-p 00000000 00:00 0                          [heap]\n"
        "30000-31000 r--s 00002000 08:01 99999999    /nonexistent/gone.so (deleted)\n"
        "garbage line\n"
        "40000-41000 r--p 00000000 08:01 " + std::to_string (info.st_ino + 1) + "    " + file.string() + "\n";
    const auto map = MemoryRegionMap::parse (text);
    std::filesystem::remove (file);

    ASSERT_EQ (map.regions().size(), 5u);
    const auto& code = map.regions()[0];
    EXPECT_EQ (code.begin, 0x10000u);
    EXPECT_EQ (code.end, 0x12000u);
    EXPECT_TRUE (code.readable && code.executable && ! code.writable && ! code.shared);
    EXPECT_EQ (code.path, file.string()); // a path with a space
    EXPECT_EQ (code.fileSize, 10000);

    EXPECT_FALSE (map.regions()[1].readable);
    EXPECT_FALSE (map.regions()[1].isFile());
    EXPECT_EQ (map.regions()[2].path, "[heap]");
    EXPECT_TRUE (map.regions()[3].shared);
    EXPECT_EQ (map.regions()[3].fileOffset, 0x2000u);
    EXPECT_EQ (map.regions()[3].fileSize, -1); // deleted: size unknown
    EXPECT_EQ (map.regions()[4].fileSize, -1); // another file now has that name

    EXPECT_EQ (map.regionContaining (0x10000), &map.regions()[0]);
    EXPECT_EQ (map.regionContaining (0x11fff), &map.regions()[0]);
    // Region ends are exclusive, so 0x14000 lies just past the second region, in the gap before
    // the heap. firstRegionFrom then returns the next region at or above 0x14000, which is the
    // heap at 0x20000.
    EXPECT_EQ (map.regionContaining (0x14000), nullptr);
    EXPECT_EQ (map.regionContaining (0x1000), nullptr);
    EXPECT_EQ (map.firstRegionFrom (0x14000), &map.regions()[2]);
    EXPECT_EQ (map.firstRegionFrom (0x41000), nullptr);
}

TEST (MemoryRegionMap, ReadableEndStopsWhereTheFileEnds)
{
    constexpr uint64_t page = 4096;
    auto region = [] (bool readable, uint64_t inode, int64_t fileSize, uint64_t offset) {
        MemoryRegionMap::Region r;
        r.begin = 0x100000;
        r.end = 0x100000 + 16 * page;
        r.readable = readable;
        r.inode = inode;
        r.fileSize = fileSize;
        r.fileOffset = offset;
        return r;
    };

    // Readable pages end where the file's data ends. A file of 5 * 4096 + 100 bytes mapped from
    // offset 0 fills pages 0 to 5, giving 6 pages. Mapped from 2 pages in, 3 * 4096 + 100 bytes
    // remain, giving 4 pages. A file of unknown size counts as 0 pages, while an anonymous mapping
    // counts all 16.
    const struct { const char* name; MemoryRegionMap::Region r; uint64_t readablePages; } cases[] = {
        { "anonymous", region (true, 0, -1, 0), 16 },
        { "not readable", region (false, 0, -1, 0), 0 },
        { "file of unknown size", region (true, 7, -1, 0), 0 },
        { "file longer than the mapping", region (true, 7, 100 * page, 0), 16 },
        { "file ends inside page 6", region (true, 7, (int64_t) (5 * page + 100), 0), 6 },
        { "mapping starts 2 pages in", region (true, 7, (int64_t) (5 * page + 100), 2 * page), 4 },
        { "mapping starts past the end", region (true, 7, (int64_t) (5 * page), 5 * page), 0 },
        { "empty file", region (true, 7, 0, 0), 0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ (c.r.readableEnd (page), c.r.begin + c.readablePages * page) << c.name;
}

TEST (MemoryRegionMap, CapturesThisProcess)
{
    const auto map = MemoryRegionMap::capture();
    // A static variable lives in the executable's data, so its address must fall inside some
    // readable region.
    static const int probe = 1;
    const auto* region = map.regionContaining (reinterpret_cast<uintptr_t> (&probe));
    ASSERT_NE (region, nullptr);
    EXPECT_TRUE (region->readable);

    // A positive fileSize shows that the code region was matched to its file on disk.
    const auto* code = map.regionContaining (reinterpret_cast<uintptr_t> (&MemoryRegionMap::capture));
    ASSERT_NE (code, nullptr);
    EXPECT_TRUE (code->executable);
    EXPECT_GT (code->fileSize, 0);
}

TEST (LoadedModules, ListsTheExecutableFirstAndEveryLibraryWithItsSegments)
{
    const auto modules = LoadedModules::list();
    ASSERT_GE (modules.size(), 3u);
    // canonical resolves the /proc/self/exe link to the executable's real path.
    EXPECT_EQ (modules.front().path, std::filesystem::canonical ("/proc/self/exe").string());

    auto moduleHolding = [&] (const void* address) -> const LoadedModules::Module* {
        const auto a = reinterpret_cast<uintptr_t> (address);
        for (const auto& m : modules)
            for (const auto& s : m.segments)
                if (a >= s.begin && a < s.end)
                    return &m;
        return nullptr;
    };

    EXPECT_EQ (moduleHolding (reinterpret_cast<const void*> (&LoadedModules::list)), &modules.front());
    // memcpy's address must land in a segment of the C library's module.
    const auto* libc = moduleHolding (reinterpret_cast<const void*> (&std::memcpy));
    ASSERT_NE (libc, nullptr);
    EXPECT_NE (libc->path.find ("libc.so"), std::string::npos) << libc->path;

    for (const auto& m : modules)
    {
        SCOPED_TRACE (m.path);
        ASSERT_FALSE (m.segments.empty());
        EXPECT_TRUE (std::any_of (m.segments.begin(), m.segments.end(), [] (const auto& s) { return s.readable; }));
        for (const auto& s : m.segments)
        {
            // Every segment must be page-aligned and lie within its module's image bounds.
            EXPECT_EQ (s.begin % 4096, 0u);
            EXPECT_EQ (s.end % 4096, 0u);
            EXPECT_GE (s.begin, m.imageBegin);
            EXPECT_LE (s.end, m.imageEnd);
        }
        EXPECT_EQ (m.imageBytes(), m.imageEnd - m.imageBegin);
    }
}
} // namespace zq::platform
