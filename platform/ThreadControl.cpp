/*
 * Applies thread affinity and scheduling through pthread and sched calls, with SCHED_FIFO standing
 * for time-critical. Affinity goes through a fixed-size processor set on the stack, and reported
 * masks cover processors 0 to 63 only. Priorities read back are mapped to 15, 0 or -15 from the
 * policy alone. A time-critical request refused with EPERM falls back to the RLIMIT_RTPRIO ceiling
 * and never lowers a thread already real-time. The Pro Audio calls compare against one static
 * token. The nice helpers step the calling thread's nice value up by one only when CAP_SYS_NICE or
 * RLIMIT_NICE allows setting it back.
 */
#include "platform/ThreadControl.h"

#include <cerrno>
#include <cstdio>

#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// A processor set large enough for maxCores, on the stack.
struct CoreSet
{
    static constexpr size_t bytes = CPU_ALLOC_SIZE (ThreadControl::maxCores);
    // Rounds up by one whole cpu_set_t, so the array is at least bytes long even when bytes is not
    // a multiple of its size.
    cpu_set_t sets[bytes / sizeof (cpu_set_t) + 1];

    CoreSet() noexcept { CPU_ZERO_S (bytes, sets); }
    void add (int core) noexcept { CPU_SET_S ((size_t) core, bytes, sets); }
    bool has (int core) const noexcept { return CPU_ISSET_S ((size_t) core, bytes, sets); }

    uint64_t lowMask() const noexcept
    {
        uint64_t mask = 0;
        for (int core = 0; core < 64; ++core)
            if (has (core))
                mask |= uint64_t { 1 } << core;
        return mask;
    }
};

ThreadControl::AffinityResult applyAffinity (pthread_t thread, const CoreSet& wanted) noexcept
{
    CoreSet previous;
    // A failed read does not stop the change; it only reports the previous mask as 0.
    const bool knowsPrevious = pthread_getaffinity_np (thread, CoreSet::bytes, previous.sets) == 0;

    // pthread_setaffinity_np returns its error instead of setting errno; the thread's affinity is
    // then unchanged.
    if (const int error = pthread_setaffinity_np (thread, CoreSet::bytes, wanted.sets); error != 0)
        return { false, 0, error };

    return { true, knowsPrevious ? previous.lowMask() : 0, 0 };
}

// A thread made real-time by the desktop's real-time service also carries
// the flag that keeps its children from inheriting the policy.
bool isRealtimePolicy (int policy) noexcept
{
    // SCHED_FIFO | SCHED_RESET_ON_FORK compares as SCHED_FIFO.
    policy &= ~SCHED_RESET_ON_FORK;
    return policy == SCHED_FIFO || policy == SCHED_RR;
}

int priorityOfPolicy (int policy) noexcept
{
    if (isRealtimePolicy (policy))
        return ThreadControl::timeCriticalPriority;
    if ((policy & ~SCHED_RESET_ON_FORK) == SCHED_IDLE)
        return ThreadControl::idlePriority;
    // Any other policy, SCHED_OTHER and SCHED_BATCH among them, reads as normal.
    return ThreadControl::normalPriority;
}

// The highest SCHED_FIFO priority the real-time limit grants without
// privilege; 0 when it grants none.
int rtprioLimit() noexcept
{
    rlimit limit {};
    if (getrlimit (RLIMIT_RTPRIO, &limit) != 0)
        return 0;
    // An rtprio limit of 95 or unlimited gives 70; a limit of 50 gives 50; 0 means no real-time
    // without privilege.
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= (rlim_t) ThreadControl::timeCriticalFifoPriority)
        return ThreadControl::timeCriticalFifoPriority;
    return (int) limit.rlim_cur;
}

// The C library answers pthread_getschedparam from what it last set or
// read itself, so a change made from outside (the desktop's real-time service
// raising the thread) would stay unseen. The calling thread asks the kernel.
int readSchedule (pthread_t thread, int& policy, sched_param& param) noexcept
{
    if (! pthread_equal (thread, pthread_self()))
        return pthread_getschedparam (thread, &policy, &param);

    // Argument 0 names the calling thread; on failure the kernel's errno is returned.
    policy = sched_getscheduler (0);
    if (policy < 0 || sched_getparam (0, &param) != 0)
        return errno;
    return 0;
}

int setFifo (pthread_t thread, int priority) noexcept
{
    sched_param param {};
    param.sched_priority = priority;
    return pthread_setschedparam (thread, SCHED_FIFO, &param);
}
} // namespace

ThreadControl::AffinityResult ThreadControl::pinThreadToCore (pthread_t thread, int core) noexcept
{
    // Out-of-range cores, -1 or 4096, get EINVAL before any set is built or the thread touched.
    if (core < 0 || core >= maxCores)
        return { false, 0, EINVAL };

    CoreSet wanted;
    wanted.add (core);
    return applyAffinity (thread, wanted);
}

ThreadControl::AffinityResult ThreadControl::setThreadAffinityMask (pthread_t thread, uint64_t mask) noexcept
{
    if (mask == 0)
        return { false, 0, EINVAL };

    CoreSet wanted;
    // Mask 0x5 selects processors 0 and 2.
    for (int core = 0; core < 64; ++core)
        if ((mask >> core) & 1)
            wanted.add (core);
    return applyAffinity (thread, wanted);
}

bool ThreadControl::getThreadAffinityMask (pthread_t thread, uint64_t& mask) noexcept
{
    CoreSet current;
    if (pthread_getaffinity_np (thread, CoreSet::bytes, current.sets) != 0)
        return false;
    mask = current.lowMask();
    return true;
}

OsResult ThreadControl::setTimeCriticalPriority (pthread_t thread) noexcept
{
    int policy = 0;
    sched_param current {};
    if (const int error = readSchedule (thread, policy, current); error != 0)
        return OsResult::failure (error);

    const bool alreadyRealtime = isRealtimePolicy (policy);
    // A thread already at FIFO 80 returns success unchanged.
    if (alreadyRealtime && current.sched_priority >= timeCriticalFifoPriority)
        return OsResult::success();

    int error = setFifo (thread, timeCriticalFifoPriority);
    // EPERM is the only error that gets the rlimit fallback; any other is reported as it is.
    if (error == EPERM)
    {
        // Without privilege the rtprio limit is the ceiling; use it rather
        // than give up, but never lower a real-time thread.
        const int allowed = rtprioLimit();
        // Limit 50 with a SCHED_OTHER thread sets FIFO 50; limit 50 with a FIFO 60 thread changes
        // nothing.
        if (allowed > 0 && allowed < timeCriticalFifoPriority
            && (! alreadyRealtime || allowed > current.sched_priority))
            error = setFifo (thread, allowed);
    }

    // A real-time thread that could not be raised still runs real-time, so that counts as success.
    if (error == 0 || alreadyRealtime)
        return OsResult::success();
    return OsResult::failure (error);
}

OsResult ThreadControl::setNormalPriority (pthread_t thread) noexcept
{
    sched_param param {};
    param.sched_priority = 0;
    // SCHED_OTHER accepts only priority 0.
    const int error = pthread_setschedparam (thread, SCHED_OTHER, &param);
    return error == 0 ? OsResult::success() : OsResult::failure (error);
}

int ThreadControl::getPriority (pthread_t thread) noexcept
{
    int policy = 0;
    sched_param param {};
    if (readSchedule (thread, policy, param) != 0)
        return priorityUnknown;
    return priorityOfPolicy (policy);
}

int ThreadControl::getPriorityOfThreadId (uint32_t threadId) noexcept
{
    // The kernel takes a thread id wherever a process id goes here.
    const int policy = sched_getscheduler ((pid_t) threadId);
    // -1 when the id names no thread the process can see.
    if (policy < 0)
        return priorityUnknown;
    return priorityOfPolicy (policy);
}

RealtimeKit::Grant ThreadControl::requestTimeCriticalFromService (uint32_t threadId) noexcept
{
    return RealtimeKit::makeThreadRealtime (threadId, timeCriticalFifoPriority);
}

ThreadControl::ProAudioRegistration ThreadControl::registerProAudioTask() noexcept
{
    // Goes through the virtual getPriority, so a replacement changes this result too.
    if (getCurrentThreadPriority() == timeCriticalPriority)
        return { proAudioToken(), 0 };
    return { nullptr, (uint32_t) EPERM };
}

bool ThreadControl::setProAudioPriority (void* handle, ProAudioPriority) noexcept
{
    // The priority is ignored; only the handle is checked.
    return handle == proAudioToken();
}

bool ThreadControl::revertProAudioTask (void* handle) noexcept
{
    return handle == proAudioToken();
}

void* ThreadControl::proAudioToken() noexcept
{
    // A static object's address is never null and stays the same for the whole run.
    static char token;
    return &token;
}

int64_t ThreadControl::realtimeRunLimitNanoseconds() noexcept
{
    rlimit limit {};
    if (getrlimit (RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return 0;
    // RLIMIT_RTTIME is in microseconds: 200000 us becomes 200000000 ns.
    return (int64_t) limit.rlim_cur * 1000;
}

int64_t ThreadControl::voluntarySwitchesOfCurrentThread() noexcept
{
    rusage usage {};
    if (getrusage (RUSAGE_THREAD, &usage) != 0)
        return -1;
    // ru_nvcsw counts voluntary context switches of the calling thread only.
    return (int64_t) usage.ru_nvcsw;
}

void ThreadControl::minimiseTimerSlackOfCurrentThread() noexcept
{
    // PR_SET_TIMERSLACK takes nanoseconds, and 0 would restore the default slack, so 1 is the
    // smallest that keeps it minimal.
    prctl (PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

uint32_t ThreadControl::currentThreadId() noexcept
{
    // The kernel's thread id, which differs from the process id on any thread but the main one.
    return (uint32_t) syscall (SYS_gettid);
}

uint64_t ThreadControl::maskOfCore (int core) noexcept
{
    // Core 3 gives 0x8; core 64 or -1 gives 0.
    return core >= 0 && core < 64 ? uint64_t { 1 } << core : 0;
}

//==============================================================================
// Nice steps of the calling thread (the message thread's drag-quiet state).

namespace
{
// The bit of CAP_SYS_NICE in the kernel's capability masks.
constexpr int capSysNiceBit = 23;
constexpr int highestNice = 19;

// CapEff of /proc/self/status: the capabilities this process holds now.
bool hasEffectiveSysNice() noexcept
{
    FILE* status = std::fopen ("/proc/self/status", "r");
    if (status == nullptr)
        return false;

    char line[256];
    unsigned long long mask = 0;
    bool found = false;
    // Stops at the first line that parses as CapEff; the other lines fail the scan.
    while (! found && std::fgets (line, sizeof (line), status) != nullptr)
        found = std::sscanf (line, "CapEff: %llx", &mask) == 1;
    std::fclose (status);
    // A mask of 0x800000 has bit 23 set.
    return found && (mask & (1ull << capSysNiceBit)) != 0;
}

pid_t currentThreadTid() noexcept
{
    return (pid_t) syscall (SYS_gettid);
}
} // namespace

bool ThreadControl::mayRaiseNiceTo (int nice) noexcept
{
    if (hasEffectiveSysNice())
        return true;

    // RLIMIT_NICE allows nice values down to 20 - limit.
    rlimit limit {};
    if (getrlimit (RLIMIT_NICE, &limit) != 0)
        return false;
    if (limit.rlim_cur == RLIM_INFINITY)
        return true;
    // A limit of 20 allows nice down to 0, so nice 0 passes; a limit of 0 allows nothing below 20,
    // so every nice value fails.
    return 20 - (long long) limit.rlim_cur <= nice;
}

bool ThreadControl::lowerCurrentThreadBelowNormal (int& niceToRestore) noexcept
{
    const auto tid = currentThreadTid();
    // getpriority can legitimately return -1, so only errno tells a failure apart.
    errno = 0;
    const int current = getpriority (PRIO_PROCESS, (id_t) tid);
    // At 19 there is no step left, and without the right to set current back the thread would stay
    // lowered.
    if (errno != 0 || current >= highestNice || ! mayRaiseNiceTo (current))
        return false;

    // One step only: nice 0 becomes 1.
    if (setpriority (PRIO_PROCESS, (id_t) tid, current + 1) != 0)
        return false;

    // Written only after setpriority succeeded, so a false return leaves niceToRestore untouched.
    niceToRestore = current;
    return true;
}

OsResult ThreadControl::restoreCurrentThreadNice (int nice) noexcept
{
    // setpriority reports its failure in errno, which is passed on.
    if (setpriority (PRIO_PROCESS, (id_t) currentThreadTid(), nice) != 0)
        return OsResult::failure (errno);
    return OsResult::success();
}
} // namespace zq::platform
