#pragma once

#include <cstdint>
#include <string>

namespace zq::platform
{
// Memory figures of the process and the machine, in bytes; 0 when the system
// does not say.
class MemoryInfo
{
public:
    // Resident memory of the process (its working set), from /proc/self/statm.
    static uint64_t residentBytes();

    // Mapped address space of the process, from /proc/self/statm.
    static uint64_t virtualBytes();

    // Installed physical memory (sysconf).
    static uint64_t physicalBytes();

    // The system page size.
    static uint64_t pageBytes();

    // The field (0 = size, 1 = resident) of a statm text, times pageBytes; 0
    // when the text has no such field.
    static uint64_t statmField (const std::string& statmText, int field, uint64_t pageBytes);
};
} // namespace zq::platform
