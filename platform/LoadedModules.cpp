/*
 * Lists the process's loaded objects, turning each one's PT_LOAD program headers into page-aligned
 * address ranges. dl_iterate_phdr calls collectModule once per object, which appends one Module,
 * and list() then fills in the executable's empty path.
 */
#include "platform/LoadedModules.h"

#include "platform/MemoryInfo.h"

#include <algorithm>
#include <climits>

#include <link.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
std::string executablePath()
{
    char buffer[PATH_MAX];
    // readlink writes no terminator, so the string is built from the returned length; a failed
    // call gives an empty path.
    const ssize_t length = readlink ("/proc/self/exe", buffer, sizeof buffer - 1);
    return length > 0 ? std::string (buffer, (size_t) length) : std::string();
}

int collectModule (dl_phdr_info* info, size_t, void* context)
{
    auto& modules = *static_cast<std::vector<LoadedModules::Module>*> (context);
    const uintptr_t page = (uintptr_t) MemoryInfo::pageBytes();

    LoadedModules::Module module;
    module.path = info->dlpi_name != nullptr ? info->dlpi_name : "";
    for (int i = 0; i < info->dlpi_phnum; ++i)
    {
        const auto& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || header.p_memsz == 0)
            continue;
        // dlpi_addr is the object's load offset, added to the segment's linked address.
        const uintptr_t start = (uintptr_t) info->dlpi_addr + (uintptr_t) header.p_vaddr;
        LoadedModules::Segment segment;
        segment.begin = start / page * page;
        // The start is rounded down and the end up to whole pages: with 4096-byte pages, start
        // 0x1234 and size 0x100 give begin 0x1000 and end 0x2000.
        segment.end = (start + (uintptr_t) header.p_memsz + page - 1) / page * page;
        segment.readable = (header.p_flags & PF_R) != 0;
        module.segments.push_back (segment);
    }
    if (module.segments.empty())
        return 0;

    std::sort (module.segments.begin(), module.segments.end(),
               [] (const auto& a, const auto& b) { return a.begin < b.begin; });
    module.imageBegin = module.segments.front().begin;
    // The largest end is taken, not the last segment's end, because a segment that begins earlier
    // can still end later.
    for (const auto& segment : module.segments)
        module.imageEnd = std::max (module.imageEnd, segment.end);
    modules.push_back (std::move (module));
    // Returning 0 keeps dl_iterate_phdr going on to the next object.
    return 0;
}
} // namespace

std::vector<LoadedModules::Module> LoadedModules::list()
{
    std::vector<Module> modules;
    dl_iterate_phdr (collectModule, &modules);
    // The executable comes first and has no name of its own.
    if (! modules.empty() && modules.front().path.empty())
        modules.front().path = executablePath();
    return modules;
}
} // namespace zq::platform
