/*
 * Locks this process's memory on Linux and reports what locking is allowed. enableLockPrivilege
 * raises the soft RLIMIT_MEMLOCK and judges from CAP_IPC_LOCK, the limit and the mapped size
 * whether mlockall can succeed. lockHard locks everything mapped now. lockSoft is the fallback: it
 * locks readable module segments one at a time and rereads the kernel's VmLck count through
 * lockedBytes after each one, to keep under a ceiling. unlockModules undoes lockSoft segment by
 * segment, and unlockAll undoes either lock.
 */
#include "platform/MemoryLock.h"

#include "platform/LoadedModules.h"
#include "platform/MemoryInfo.h"

#include <fstream>
#include <string>

#include <linux/capability.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// Asks the kernel for the calling thread's capability sets (pid 0) through the raw capget syscall;
// version 3 fills two 32-bit words, so capability 33 would be bit 1 of data[1]. A failed call
// counts as not having the capability.
bool hasEffectiveCapability (int capability)
{
    __user_cap_header_struct header {};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    __user_cap_data_struct data[2] {};
    if (syscall (SYS_capget, &header, data) != 0)
        return false;
    return (data[capability / 32].effective & (1u << (capability % 32))) != 0;
}
} // namespace

MemoryLock::Privilege MemoryLock::enableLockPrivilege()
{
    Privilege privilege;
    rlimit limit {};
    if (getrlimit (RLIMIT_MEMLOCK, &limit) != 0)
    {
        privilege.error = errno;
        return privilege;
    }
    // A failed setrlimit leaves limit as it was read, so the decision below always uses the limit
    // actually in force.
    if (limit.rlim_cur != limit.rlim_max)
    {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit (RLIMIT_MEMLOCK, &raised) == 0)
            limit = raised;
    }

    const bool unlimited = limit.rlim_cur == RLIM_INFINITY;
    privilege.limitBytes = unlimited ? UINT64_MAX : (uint64_t) limit.rlim_cur;
    privilege.unbounded = hasEffectiveCapability (CAP_IPC_LOCK) || unlimited;
    // mlockall(MCL_CURRENT) counts every mapping, so the limit is compared with the whole mapped
    // size. For example, a 64 MiB limit against 300 MiB mapped is not enabled and gives ENOMEM; a
    // limit of 0 gives EPERM.
    privilege.enabled = privilege.unbounded || privilege.limitBytes >= MemoryInfo::virtualBytes();
    if (! privilege.enabled)
        privilege.error = privilege.limitBytes == 0 ? EPERM : ENOMEM;
    return privilege;
}

OsResult MemoryLock::lockHard (uint64_t)
{
    // MCL_ONFAULT locks pages as they fault in instead of populating them now; the size argument
    // is unnamed and not used.
    if (mlockall (MCL_CURRENT | MCL_ONFAULT) != 0)
        return OsResult::failure (errno);
    return OsResult::success();
}

MemoryLock::SoftLock MemoryLock::lockSoft (uint64_t minimumBytes, uint64_t ceilingBytes)
{
    SoftLock result;
    const uint64_t lockedBefore = lockedBytes();
    uint64_t lockedNow = lockedBefore;
    uint64_t requested = 0;
    bool anyLocked = false;
    for (const auto& module : LoadedModules::list())
    {
        for (const auto& segment : module.segments)
        {
            // Checked before each segment is added, so the last segment locked may carry requested
            // past minimumBytes. This break leaves only the inner loop; every later module then
            // breaks at once.
            if (requested >= minimumBytes)
                break;
            if (! segment.readable)
                continue;
            // Segments are whole pages: the kernel counts each at its length
            // against the limit (an upper bound: a page already locked
            // counts once).
            const size_t length = segment.end - segment.begin;
            // Uses the kernel's count after the last successful lock, plus this segment's full
            // length. With a ceiling of 8 MiB, 7 MiB locked and a 2 MiB segment, the segment is
            // held back, but a later 512 KiB segment may still be locked.
            if (lockedNow + length > ceilingBytes)
            {
                result.heldBack = true;
                continue;
            }
            if (mlock2 (reinterpret_cast<const void*> (segment.begin), length, MLOCK_ONFAULT) == 0)
            {
                requested += length;
                anyLocked = true;
                lockedNow = lockedBytes();
            }
            else if (result.error == 0)
            {
                result.error = errno;
            }
        }
    }

    // Neighbouring segments can share a page, so the kernel's own count says
    // how much this call added.
    result.lockedBytes = lockedNow > lockedBefore ? lockedNow - lockedBefore : 0;
    result.ok = anyLocked;
    if (result.ok)
        result.error = 0;
    return result;
}

// Calls munlock on every readable module segment, whether or not lockSoft locked it. It goes on
// after an error and reports the first one.
OsResult MemoryLock::unlockModules()
{
    int firstError = 0;
    for (const auto& module : LoadedModules::list())
        for (const auto& segment : module.segments)
            if (segment.readable
                && munlock (reinterpret_cast<const void*> (segment.begin), segment.end - segment.begin) != 0
                && firstError == 0)
                firstError = errno;
    return firstError == 0 ? OsResult::success() : OsResult::failure (firstError);
}

OsResult MemoryLock::unlockAll()
{
    if (munlockall() != 0)
        return OsResult::failure (errno);
    return OsResult::success();
}

uint64_t MemoryLock::lockedBytes()
{
    std::ifstream in ("/proc/self/status");
    std::string line;
    while (std::getline (in, line))
        if (line.rfind ("VmLck:", 0) == 0)
            return (uint64_t) std::stoull (line.substr (6)) * 1024;
    return 0;
}
} // namespace zq::platform
