#pragma once

#include "platform/OsResult.h"
#include "platform/RealtimeKit.h"
#include "platform/Replaceable.h"

#include <cstdint>

#include <pthread.h>

namespace zq::platform
{
// What real-time threads do to themselves: pinning to one logical processor,
// time-critical scheduling, and the stand-in for the multimedia-class ("Pro
// Audio") registration. Priorities are reported in the numbering the
// diagnostic log lines use (15 time-critical, 0 normal).
//
// Every call is safe on a real-time thread (no allocation, no lock, no log)
// except requestTimeCriticalFromService, which asks another process.
// The system behaviour is in the virtual functions; tests swap in a fake
// through ScopedReplacement to see branches this machine never takes.
class ThreadControl : public Replaceable<ThreadControl>
{
public:
    static constexpr int timeCriticalPriority = 15;
    static constexpr int normalPriority = 0;
    static constexpr int idlePriority = -15;
    // What reading a priority gives when the thread cannot be asked.
    static constexpr int priorityUnknown = 0x7fffffff;

    // The SCHED_FIFO priority that stands for "time-critical": above the
    // ordinary audio server threads, below the top of the range that kernel
    // interrupt threads and watchdogs may need.
    static constexpr int timeCriticalFifoPriority = 70;

    // Logical processors 0 .. maxCores-1 can be named; the masks live on the
    // stack so that pinning never allocates.
    static constexpr int maxCores = 4096;

    struct AffinityResult
    {
        bool ok = false;
        // The thread's previous affinity over processors 0 to 63; 0 when the
        // call failed (or when it was allowed only on processors above 63).
        uint64_t previousMask = 0;
        int error = 0;
    };

    // Multimedia class scheduling: a registration handle (null when none)
    // and the error that refused it.
    struct ProAudioRegistration
    {
        void* handle = nullptr;
        uint32_t error = 0;
    };

    enum class ProAudioPriority { low = -1, normal = 0, high = 1, critical = 2 };

    ThreadControl() = default;
    virtual ~ThreadControl() = default;

    // Restricts thread to exactly one logical processor. A processor that
    // does not exist (or is not allowed to this process) fails cleanly and
    // leaves the affinity as it was. Cores above 63 are real cores here.
    virtual AffinityResult pinThreadToCore (pthread_t thread, int core) noexcept;
    AffinityResult pinCurrentThreadToCore (int core) noexcept { return pinThreadToCore (pthread_self(), core); }

    // Restricts thread to the processors whose bits are set (0 to 63).
    virtual AffinityResult setThreadAffinityMask (pthread_t thread, uint64_t mask) noexcept;

    // The processors 0 to 63 thread may run on; false when it cannot be read.
    virtual bool getThreadAffinityMask (pthread_t thread, uint64_t& mask) noexcept;

    // SCHED_FIFO at timeCriticalFifoPriority, or at the highest priority the
    // real-time limit allows below it. A thread that already runs real-time
    // keeps its (possibly higher) priority and counts as done. EPERM is the
    // usual refusal for an unprivileged process without an rtprio limit.
    virtual OsResult setTimeCriticalPriority (pthread_t thread) noexcept;
    OsResult setCurrentThreadTimeCritical() noexcept { return setTimeCriticalPriority (pthread_self()); }

    // Back to ordinary time sharing (SCHED_OTHER).
    virtual OsResult setNormalPriority (pthread_t thread) noexcept;

    // 15 for a real-time thread, 0 for time sharing, -15 for SCHED_IDLE,
    // priorityUnknown when the thread cannot be asked.
    virtual int getPriority (pthread_t thread) noexcept;
    int getCurrentThreadPriority() noexcept { return getPriority (pthread_self()); }

    // The same for a thread of this process named by its kernel thread id.
    virtual int getPriorityOfThreadId (uint32_t threadId) noexcept;

    // When the system refuses setTimeCriticalPriority (no privilege, no
    // rtprio allowance), the desktop's real-time service may still grant it
    // for threadId (a thread of this process) at timeCriticalFifoPriority or
    // the service's ceiling. NOT for a real-time thread: a bus round trip that
    // takes up to a couple of seconds when nothing answers. Ask before the
    // thread starts its real-time work, or from another thread by its id.
    virtual RealtimeKit::Grant requestTimeCriticalFromService (uint32_t threadId) noexcept;

    // Below-normal priority for the calling time-sharing thread (its nice
    // value one step up), for a thread that should yield to the rest of the
    // program for a while. It acts only when this process may take the step
    // back afterwards: without CAP_SYS_NICE, or a nice limit that allows it,
    // a process can lower a thread but never raise it again, which would
    // leave the thread slowed for good. Returns true, with the value to
    // restore, when it lowered the thread.
    virtual bool lowerCurrentThreadBelowNormal (int& niceToRestore) noexcept;
    // Sets the calling thread's nice value back.
    virtual OsResult restoreCurrentThreadNice (int nice) noexcept;
    // Whether this process may set a thread's nice value down to nice.
    virtual bool mayRaiseNiceTo (int nice) noexcept;

    // Stand-ins for the multimedia class scheduler, which this system does
    // not have. What it gives a "Pro Audio" thread is real-time scheduling, so
    // registration succeeds for a calling thread that runs real-time (however
    // it got there) and hands out a token; any other thread gets a null
    // handle and EPERM. The priority and revert calls succeed for the token
    // and change nothing: the thread keeps the priority it was given.
    virtual ProAudioRegistration registerProAudioTask() noexcept;
    virtual bool setProAudioPriority (void* handle, ProAudioPriority priority) noexcept;
    virtual bool revertProAudioTask (void* handle) noexcept;

    // The kernel's id of the calling thread (what "ps -L" shows).
    static uint32_t currentThreadId() noexcept;

    // How long a real-time thread of this process may run without blocking
    // before the kernel kills the process (RLIMIT_RTTIME, which the desktop's
    // real-time service insists on), in nanoseconds; 0 when there is no limit.
    static int64_t realtimeRunLimitNanoseconds() noexcept;

    // How often the calling thread has given up its core of its own accord
    // (slept in a blocking call) so far; what resets the run-time count above.
    static int64_t voluntarySwitchesOfCurrentThread() noexcept;

    // Lets the calling thread's timed sleeps end when asked, not up to the
    // default 50 us later that the kernel may add to gather wake-ups (a
    // time-sharing thread's timer slack).
    static void minimiseTimerSlackOfCurrentThread() noexcept;

    // The bit of core in a mask of processors 0 to 63, 0 for any other core.
    static uint64_t maskOfCore (int core) noexcept;

private:
    // The one registration handle this system hands out.
    static void* proAudioToken() noexcept;
};
} // namespace zq::platform
