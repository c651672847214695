#include "platform/RealtimeRunLimit.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>
#include <utility>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
#ifndef SCHED_RESET_ON_FORK
 #define SCHED_RESET_ON_FORK 0x40000000
#endif

// Written by the handler, read by takeReport. Lock-free atomics only: the
// handler may run on any thread, in the middle of anything.
std::array<std::atomic<uint32_t>, RealtimeRunLimit::maxRemembered> droppedThreads {};
std::atomic<uint32_t> droppedCount { 0 };  // threads dropped, ever
std::atomic<uint32_t> undroppedCount { 0 }; // signals that found no real-time thread to drop
std::atomic<uint64_t> wantedSoftLimit { 0 }; // microseconds; 0 = not set here

// Back to the soft limit this process chose, below the hard one. Two system
// calls and an atomic load: fit for the signal handler.
void rearmSoftLimit() noexcept
{
    const auto wanted = (rlim_t) wantedSoftLimit.load();
    rlimit limit {};
    if (wanted == 0 || getrlimit (RLIMIT_RTTIME, &limit) != 0 || limit.rlim_cur == wanted || wanted > limit.rlim_max)
        return;
    limit.rlim_cur = wanted;
    setrlimit (RLIMIT_RTTIME, &limit);
}

void onRunLimitReached (int, siginfo_t*, void*)
{
    const int savedErrno = errno;
    // The kernel sends the signal to the process, and delivers it to the
    // thread that ran too long when that thread does not block it: that is
    // the running thread here.
    const int policy = sched_getscheduler (0) & ~SCHED_RESET_ON_FORK;
    sched_param normal {};
    normal.sched_priority = 0;
    if ((policy == SCHED_FIFO || policy == SCHED_RR) && sched_setscheduler (0, SCHED_OTHER, &normal) == 0)
    {
        const auto index = droppedCount.load (std::memory_order_relaxed) % RealtimeRunLimit::maxRemembered;
        droppedThreads[index].store ((uint32_t) syscall (SYS_gettid), std::memory_order_relaxed);
        droppedCount.fetch_add (1, std::memory_order_release);
        // The kernel has raised the soft limit by a second before this
        // signal: left there, the next overrun would run into the hard limit,
        // which kills the process. The dropped thread counts no more
        // real-time run time, so catching the next one early is safe.
        rearmSoftLimit();
    }
    else
    {
        undroppedCount.fetch_add (1, std::memory_order_release);
    }
    errno = savedErrno;
}

int installHandler() noexcept
{
    struct sigaction action {};
    action.sa_sigaction = onRunLimitReached;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset (&action.sa_mask);
    return sigaction (SIGXCPU, &action, nullptr) == 0 ? 0 : errno;
}

} // namespace

int RealtimeRunLimit::apply (int64_t maximumMicros) noexcept
{
    if (maximumMicros <= 0)
        return EINVAL;

    // Before the soft limit exists: SIGXCPU's default action ends the process.
    if (const int error = installHandler(); error != 0)
        return error;

    rlimit limit {};
    if (getrlimit (RLIMIT_RTTIME, &limit) != 0)
        return errno;

    const auto maximum = (rlim_t) maximumMicros;
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > maximum)
        limit.rlim_max = maximum;
    const rlim_t half = limit.rlim_max > 1 ? limit.rlim_max / 2 : limit.rlim_max;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > half)
        limit.rlim_cur = half;

    if (setrlimit (RLIMIT_RTTIME, &limit) != 0)
        return errno;
    wantedSoftLimit.store ((uint64_t) limit.rlim_cur);
    return 0;
}

RealtimeRunLimit::Report RealtimeRunLimit::takeReport()
{
    static std::mutex reading;
    static uint32_t droppedSeen = 0, undroppedSeen = 0;
    const std::lock_guard<std::mutex> lock (reading);

    const auto dropped = droppedCount.load (std::memory_order_acquire);
    const auto undropped = undroppedCount.load (std::memory_order_acquire);
    if (dropped == droppedSeen && undropped == undroppedSeen)
        return {};

    const auto limitText = std::to_string (wantedSoftLimit.load() / 1000) + " ms";
    Report report;
    const auto addLine = [&report] (std::string line) { report.lines.push_back (std::move (line)); };

    // The oldest ones may have been overwritten when many came at once.
    if (dropped - droppedSeen > (uint32_t) maxRemembered)
    {
        addLine ("[Priority] " + std::to_string (dropped - droppedSeen - (uint32_t) maxRemembered)
                 + " more real-time threads ran past the run-time limit and were dropped to normal scheduling");
        droppedSeen = dropped - (uint32_t) maxRemembered;
    }
    for (; droppedSeen != dropped; ++droppedSeen)
    {
        const auto threadId = droppedThreads[droppedSeen % maxRemembered].load();
        report.droppedThreadIds.push_back (threadId);
        addLine ("[Priority] Thread " + std::to_string (threadId)
                 + " ran " + limitText + " on the CPU without blocking (real-time run-time limit): dropped to normal "
                   "scheduling so the process is not killed. A plug-in call is likely stuck on the audio path.");
    }

    if (undropped != undroppedSeen)
        addLine ("[Priority] The real-time run-time limit was reached " + std::to_string (undropped - undroppedSeen)
                 + " time(s) by a thread that could not be dropped to normal scheduling; at the hard limit the "
                   "system ends the program.");
    undroppedSeen = undropped;

    rearmSoftLimit();
    return report;
}
} // namespace zq::platform
