#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zq::platform
{
// The executable and shared objects loaded into the process, each with the
// address ranges of its loadable (PT_LOAD) segments.
class LoadedModules
{
public:
    struct Segment
    {
        uintptr_t begin = 0; // page-aligned
        uintptr_t end = 0;   // page-aligned, exclusive
        bool readable = false;
    };

    struct Module
    {
        std::string path;
        uintptr_t imageBegin = 0; // from the first segment's begin ...
        uintptr_t imageEnd = 0;   // ... to the last segment's end
        std::vector<Segment> segments;

        uint64_t imageBytes() const noexcept { return imageEnd - imageBegin; }
    };

    // One snapshot in load order (dl_iterate_phdr), the executable first.
    // Objects without a loadable segment are left out.
    static std::vector<Module> list();
};
} // namespace zq::platform
