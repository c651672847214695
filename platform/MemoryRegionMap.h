#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq::platform
{
// A snapshot of the process's address space (/proc/self/maps): which ranges
// are mapped, with what protection, and from which file. For each file
// mapping it also records the file's size now, because reading a page of a
// mapping that lies beyond the end of its file raises SIGBUS.
class MemoryRegionMap
{
public:
    struct Region
    {
        uintptr_t begin = 0;
        uintptr_t end = 0;
        bool readable = false;
        bool writable = false;
        bool executable = false;
        bool shared = false;
        uint64_t fileOffset = 0;
        uint64_t inode = 0;       // 0 for anonymous memory
        std::string path;         // file, or "[heap]", "[stack]", ... or empty
        int64_t fileSize = -1;    // bytes; -1 when not a file or unknown

        bool isFile() const noexcept { return inode != 0; }

        // The end of the part that may be read without a fault: the whole
        // region for readable anonymous memory, the pages that still have
        // file behind them for a file mapping (begin when the file's size is
        // unknown), begin when the region is not readable.
        uintptr_t readableEnd (uint64_t pageBytes) const noexcept;
    };

    // Reads /proc/self/maps and the size of every mapped file.
    static MemoryRegionMap capture();

    // Parses a maps text; file sizes are taken from the files named in it.
    static MemoryRegionMap parse (const std::string& mapsText);

    const std::vector<Region>& regions() const noexcept { return list; }

    // The region that contains address, or null.
    const Region* regionContaining (uintptr_t address) const noexcept;

    // The first region that begins at or after address, or null.
    const Region* firstRegionFrom (uintptr_t address) const noexcept;

private:
    std::vector<Region> list; // ascending, not overlapping
};
} // namespace zq::platform
