/*
 * Reads the process's memory use from /proc/self/statm and the machine's memory and page size from
 * sysconf, all in bytes; each figure is 0 when it cannot be read.
 */
#include "platform/MemoryInfo.h"

#include <fstream>
#include <sstream>

#include <unistd.h>

namespace zq::platform
{
namespace
{
uint64_t ownStatmField (int field)
{
    std::ifstream in ("/proc/self/statm");
    std::string text;
    if (! std::getline (in, text))
        return 0;
    return MemoryInfo::statmField (text, field, MemoryInfo::pageBytes());
}
} // namespace

uint64_t MemoryInfo::residentBytes() { return ownStatmField (1); }

uint64_t MemoryInfo::virtualBytes() { return ownStatmField (0); }

uint64_t MemoryInfo::physicalBytes()
{
    const long pages = sysconf (_SC_PHYS_PAGES);
    return pages > 0 ? (uint64_t) pages * pageBytes() : 0;
}

uint64_t MemoryInfo::pageBytes()
{
    const long bytes = sysconf (_SC_PAGESIZE);
    // Falls back to 4096 when sysconf gives no page size.
    return bytes > 0 ? (uint64_t) bytes : 4096;
}

uint64_t MemoryInfo::statmField (const std::string& statmText, int field, uint64_t pageBytes)
{
    std::istringstream in (statmText);
    unsigned long long pages = 0;
    // Fields are counted from zero: with "1000 250 …", field 1 gives 250 pages, or 1,024,000 bytes
    // with 4096-byte pages. A text with too few fields gives 0.
    for (int i = 0; i <= field; ++i)
        if (! (in >> pages))
            return 0;
    return (uint64_t) pages * pageBytes;
}
} // namespace zq::platform
