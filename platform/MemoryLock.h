#pragma once

#include "platform/OsResult.h"
#include "platform/Replaceable.h"

#include <cstdint>

namespace zq::platform
{
// Keeping the process's memory resident: the stand-ins for the working-set
// privilege and the hard and soft working-set minimum.
//
// Locking never uses MCL_FUTURE: with it every later allocation (a plug-in's
// heap, a thread's stack) would have to be locked at once and could fail.
// Memory mapped after a lock call is not locked until the next call.
//
// The system behaviour is in the virtual functions; tests swap in a fake
// through ScopedReplacement.
class MemoryLock : public Replaceable<MemoryLock>
{
public:
    struct Privilege
    {
        // The hard lock can succeed: CAP_IPC_LOCK, or a lock limit that is
        // unlimited or covers the whole address space mapped now.
        bool enabled = false;
        int error = 0;          // ENOMEM (limit too small) or EPERM (limit 0)
        uint64_t limitBytes = 0; // the lock limit now; UINT64_MAX when unlimited
        // No limit binds this process: CAP_IPC_LOCK, or an unlimited limit.
        bool unbounded = false;
    };

    struct SoftLock
    {
        bool ok = false;          // something was locked
        int error = 0;            // the first refusal, when nothing was locked
        uint64_t lockedBytes = 0; // bytes of address space locked by this call
        bool heldBack = false;    // a segment was left out to stay under the ceiling
    };

    MemoryLock() = default;
    virtual ~MemoryLock() = default;

    // Raises the soft RLIMIT_MEMLOCK to its hard limit (all that may be done
    // without privilege) and reports whether a hard lock can now succeed.
    virtual Privilege enableLockPrivilege();

    // The hard minimum: every page mapped now stays in memory once it is
    // resident (mlockall(MCL_CURRENT | MCL_ONFAULT)); nothing is faulted in
    // by the call itself. minimumBytes cannot be expressed to this system:
    // the lock covers the whole process, more than any minimum.
    virtual OsResult lockHard (uint64_t minimumBytes);

    // The soft minimum, for when the hard lock is refused: locks (on fault)
    // the readable segments of the loaded modules, the code and data the
    // audio path runs through, up to minimumBytes, and only while the
    // process's locked total (lockedBytes) stays within ceilingBytes: what
    // the lock limit allows beyond the ceiling is left to others in the
    // process (the audio library locks pages of its own when it connects).
    // ok when anything was locked.
    virtual SoftLock lockSoft (uint64_t minimumBytes, uint64_t ceilingBytes);

    // Unlocks the loaded modules' segments again (what lockSoft locks),
    // leaving pages others in the process locked themselves as they are.
    virtual OsResult unlockModules();

    // Unlocks everything (munlockall).
    virtual OsResult unlockAll();

    // Bytes locked now (VmLck of /proc/self/status), 0 when unknown.
    static uint64_t lockedBytes();
};
} // namespace zq::platform
