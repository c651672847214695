/*
 * Builds a MemoryRegionMap from /proc/self/maps text. parseLine reads the fields of each line. For
 * each file mapping, parse records the file's current size from stat, cached per path and inode,
 * so a library mapped as several segments is looked up once. The list is then sorted by begin, so
 * regionContaining and firstRegionFrom can binary-search it. readableEnd uses the recorded size to
 * bound how far a file mapping may be read.
 */
#include "platform/MemoryRegionMap.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

#include <sys/stat.h>

namespace zq::platform
{
namespace
{
// False for a line with missing fields, no dash in the range, a permission string shorter than 4
// characters, or an empty or inverted range; a bad hex number makes stoull throw, which parse
// catches.
bool parseLine (const std::string& line, MemoryRegionMap::Region& region)
{
    // begin-end perms offset dev inode [path]
    std::istringstream in (line);
    std::string range, perms, offset, device;
    unsigned long long inode = 0;
    if (! (in >> range >> perms >> offset >> device >> inode))
        return false;

    const auto dash = range.find ('-');
    if (dash == std::string::npos || perms.size() < 4)
        return false;

    region.begin = (uintptr_t) std::stoull (range.substr (0, dash), nullptr, 16);
    region.end = (uintptr_t) std::stoull (range.substr (dash + 1), nullptr, 16);
    region.readable = perms[0] == 'r';
    region.writable = perms[1] == 'w';
    region.executable = perms[2] == 'x';
    region.shared = perms[3] == 's';
    region.fileOffset = std::stoull (offset, nullptr, 16);
    region.inode = inode;

    // The path is the rest of the line after the spaces; it may itself hold
    // spaces.
    std::string rest;
    // The rest of the line still starts with the separating spaces, which are trimmed below.
    std::getline (in, rest);
    const auto start = rest.find_first_not_of (' ');
    region.path = start == std::string::npos ? std::string() : rest.substr (start);
    return region.end > region.begin;
}

// Pseudo-paths like "[heap]" are not absolute and give -1, as does a failed stat or an inode that
// no longer matches.
int64_t sizeOfFile (const std::string& path, uint64_t inode)
{
    struct stat info {};
    // A file replaced or deleted since it was mapped is not the one behind
    // the mapping; its size would be a guess.
    if (path.empty() || path[0] != '/' || stat (path.c_str(), &info) != 0 || (uint64_t) info.st_ino != inode)
        return -1;
    return (int64_t) info.st_size;
}
} // namespace

uintptr_t MemoryRegionMap::Region::readableEnd (uint64_t pageBytes) const noexcept
{
    if (! readable)
        return begin;
    // Anonymous memory (inode 0) has no file end to pass, so it is readable in full.
    if (! isFile())
        return end;
    if (fileSize < 0)
        return begin;
    // A mapping that starts at or beyond the file's end has no page backed by file.
    if ((uint64_t) fileSize <= fileOffset)
        return begin;

    // The page holding the file's last byte is readable in full (the rest
    // of it reads as zeros); the pages after it are not.
    const uint64_t backed = ((uint64_t) fileSize - fileOffset + pageBytes - 1) / pageBytes * pageBytes;
    return backed >= end - begin ? end : begin + (uintptr_t) backed;
}

MemoryRegionMap MemoryRegionMap::capture()
{
    std::ifstream in ("/proc/self/maps");
    std::stringstream text;
    text << in.rdbuf();
    return parse (text.str());
}

MemoryRegionMap MemoryRegionMap::parse (const std::string& mapsText)
{
    MemoryRegionMap map;
    std::map<std::string, int64_t> sizes;
    std::istringstream in (mapsText);
    std::string line;
    while (std::getline (in, line))
    {
        Region region;
        try
        {
            if (! parseLine (line, region))
                continue;
        }
        catch (const std::exception&)
        {
            continue;
        }

        if (region.isFile())
        {
            // Path plus inode as the key, so a file replaced at the same path is looked up again
            // rather than taking the old size.
            const auto key = region.path + "#" + std::to_string (region.inode);
            const auto known = sizes.find (key);
            region.fileSize = known != sizes.end() ? known->second
                                                   : (sizes[key] = sizeOfFile (region.path, region.inode));
        }
        map.list.push_back (std::move (region));
    }

    // Both lookups binary-search on begin, so the list must be ascending.
    std::sort (map.list.begin(), map.list.end(), [] (const Region& a, const Region& b) { return a.begin < b.begin; });
    return map;
}

const MemoryRegionMap::Region* MemoryRegionMap::regionContaining (uintptr_t address) const noexcept
{
    // Takes the region before the first one that begins after address. With regions
    // [0x1000,0x2000) and [0x3000,0x4000), address 0x2800 finds the second, checks the first, and
    // gives null because 0x2800 is not below 0x2000.
    const auto* next = firstRegionFrom (address + 1);
    const auto index = next != nullptr ? (size_t) (next - list.data()) : list.size();
    if (index == 0)
        return nullptr;
    const auto& candidate = list[index - 1];
    return address >= candidate.begin && address < candidate.end ? &candidate : nullptr;
}

const MemoryRegionMap::Region* MemoryRegionMap::firstRegionFrom (uintptr_t address) const noexcept
{
    // Compares begin < address, so a region that begins exactly at address is the one returned.
    const auto it = std::lower_bound (list.begin(), list.end(), address,
                                      [] (const Region& r, uintptr_t a) { return r.begin < a; });
    return it != list.end() ? &*it : nullptr;
}
} // namespace zq::platform
