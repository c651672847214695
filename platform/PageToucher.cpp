#include "platform/PageToucher.h"

#include "platform/MemoryInfo.h"

#include <algorithm>
#include <atomic>
#include <cerrno>

#include <sys/uio.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// Every byte read is folded in here, so the compiler cannot drop the reads.
std::atomic<unsigned> touchedSum { 0 };

bool probeUnavailable (int error) noexcept
{
    return error == ENOSYS || error == EPERM;
}

// Reads one byte per stride of [begin, end) through the kernel. Pages it
// cannot read are stepped over, one skipped run per stretch of them.
// Returns where it stopped: end, or earlier when the system refuses the call
// itself.
uintptr_t probePages (uintptr_t begin, uintptr_t end, PageToucher::Counts& counts) noexcept
{
    constexpr int batch = 512;
    unsigned char sink[batch];
    iovec remote[batch];
    unsigned sum = 0;
    bool inFailedRun = false;
    const pid_t self = getpid();

    uintptr_t address = begin;
    while (address < end)
    {
        int count = 0;
        for (uintptr_t a = address; a < end && count < batch; a += PageToucher::stride)
            remote[count++] = { reinterpret_cast<void*> (a), 1 };

        iovec local { sink, (size_t) count };
        ssize_t read = process_vm_readv (self, &local, 1, remote, (unsigned long) count, 0);
        if (read < 0)
        {
            if (probeUnavailable (errno))
                break;
            read = 0; // the first page failed
        }

        for (ssize_t i = 0; i < read; ++i)
            sum += sink[i];
        counts.pagesTouched += (uint64_t) read;
        if (read > 0)
            inFailedRun = false;
        address += (uintptr_t) read * PageToucher::stride;

        if (read < count)
        {
            if (! inFailedRun)
                ++counts.regionsSkipped;
            inFailedRun = true;
            address += PageToucher::stride;
        }
    }
    touchedSum.fetch_add (sum, std::memory_order_relaxed);
    return std::min (address, end);
}

void readPages (uintptr_t begin, uintptr_t end, PageToucher::Counts& counts) noexcept
{
    unsigned sum = 0;
    for (uintptr_t address = begin; address < end; address += PageToucher::stride)
    {
        sum += *reinterpret_cast<const volatile unsigned char*> (address);
        ++counts.pagesTouched;
    }
    touchedSum.fetch_add (sum, std::memory_order_relaxed);
}

// The end of what may be read from address on inside region.
uintptr_t safeEndOf (const MemoryRegionMap::Region& region, uintptr_t address, uintptr_t rangeEnd,
                     PageToucher::Method method) noexcept
{
    const uintptr_t regionEnd = std::min (region.end, rangeEnd);
    if (! region.readable)
        return address;
    if (region.isFile() && region.fileSize < 0)
        return method == PageToucher::Method::safeProbe ? regionEnd : address;
    return std::clamp (region.readableEnd (MemoryInfo::pageBytes()), address, regionEnd);
}
} // namespace

PageToucher::Counts PageToucher::touchRange (uintptr_t begin, uintptr_t end, const MemoryRegionMap& map, Method method)
{
    Counts counts;
    uintptr_t address = begin;
    while (address < end)
    {
        const auto* region = map.regionContaining (address);
        if (region == nullptr)
        {
            // A hole: nothing is mapped until the next region.
            const auto* next = map.firstRegionFrom (address);
            address = next != nullptr && next->begin < end ? next->begin : end;
            ++counts.regionsSkipped;
            continue;
        }

        const uintptr_t regionEnd = std::min (region->end, end);
        const uintptr_t safeEnd = safeEndOf (*region, address, end, method);
        if (safeEnd > address && method == Method::safeProbe)
        {
            const uintptr_t reached = probePages (address, safeEnd, counts);
            if (reached < safeEnd)
            {
                // Refused by the sandbox: go on with the region map's checks alone.
                method = Method::directRead;
                address = reached;
                continue;
            }
        }
        else if (safeEnd > address)
        {
            readPages (address, safeEnd, counts);
        }
        if (safeEnd < regionEnd)
            ++counts.regionsSkipped;
        address = regionEnd;
    }
    return counts;
}

PageToucher::Method PageToucher::preferredMethod()
{
    static const Method method = [] {
        static const unsigned char probe = 1;
        unsigned char copy = 0;
        iovec local { &copy, 1 };
        iovec remote { const_cast<unsigned char*> (&probe), 1 };
        return process_vm_readv (getpid(), &local, 1, &remote, 1, 0) == 1 && copy == 1
                   ? Method::safeProbe
                   : Method::directRead;
    }();
    return method;
}
} // namespace zq::platform
