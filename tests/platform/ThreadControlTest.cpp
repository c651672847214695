/*
 * Tests of ThreadControl on Linux: pinning threads to cores and setting affinity masks, raising a
 * thread to time-critical SCHED_FIFO with and without root, the pro-audio registration that
 * follows real-time scheduling, swapping in a fake through ScopedReplacement, kernel thread ids,
 * and lowering a thread one nice step only when the way back is allowed. Affinity and priority are
 * read back straight from the system (pthread_getaffinity_np, pthread_getschedparam, getpriority)
 * to check what ThreadControl reports. Scheduling changes run on a thread of their own or in a
 * child process, so they end with it and do not leak into later tests. Tests that need root to set
 * SCHED_FIFO or drop to another user skip without it.
 */
#include "platform/ThreadControl.h"
#include "platform/CpuTopologySource.h"

#include "harness/CallerSchedulingKept.h"
#include "harness/InChildProcess.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace zq::platform
{
namespace
{
// Lists each core in the thread's affinity set in ascending order; if the query fails the list is
// empty, which never equals an expected list of one core.
std::vector<int> affinityOf (pthread_t thread)
{
    cpu_set_t set;
    CPU_ZERO (&set);
    std::vector<int> cores;
    if (pthread_getaffinity_np (thread, sizeof set, &set) == 0)
        for (int core = 0; core < CPU_SETSIZE; ++core)
            if (CPU_ISSET (core, &set))
                cores.push_back (core);
    return cores;
}

// The logical processors this machine has, whatever this process may use.
std::vector<int> presentProcessors()
{
    std::ifstream file ("/sys/devices/system/cpu/present");
    std::string list;
    std::getline (file, list);
    return CpuTopologySource::parseCpuList (list);
}

// Runs body on a thread of its own, so scheduling changes die with it.
void onOwnThread (const std::function<void()>& body)
{
    // Joins before returning, so references the body captured stay valid and its expectations are
    // recorded before the caller continues.
    std::thread t (body);
    t.join();
}

// Gives the static priority only under SCHED_FIFO and -1 for any other policy, so a time-sharing
// thread (priority 0) reads as -1.
int fifoPriorityOfCurrentThread()
{
    int policy = 0;
    sched_param param {};
    pthread_getschedparam (pthread_self(), &policy, &param);
    return policy == SCHED_FIFO ? param.sched_priority : -1;
}
} // namespace

// Pins to each allowed core in turn and checks both the mask and that the thread now runs there;
// the first pin is not checked for previousMask, since the mask before it is the process's whole
// allowed set.
TEST (ThreadControl, PinsTheCallingThreadToEachAllowedCoreAndReportsThePreviousMask)
{
    const test::CallerSchedulingKept keeper;
    auto& control = ThreadControl::get();
    const auto allowed = CpuTopologySource::allowedProcessors();
    ASSERT_FALSE (allowed.empty());

    int previousCore = -1;
    for (const int core : allowed)
    {
        const auto result = control.pinCurrentThreadToCore (core);
        ASSERT_TRUE (result.ok) << "core " << core << " error " << result.error;
        EXPECT_EQ (affinityOf (pthread_self()), std::vector<int> { core });
        EXPECT_EQ (sched_getcpu(), core);
        if (previousCore >= 0)
        {
            // For allowed cores {0, 2, 5}, pinning to 5 must report maskOfCore (2), that is 0b100.
            EXPECT_EQ (result.previousMask, ThreadControl::maskOfCore (previousCore));
        }
        previousCore = core;
    }
}

TEST (ThreadControl, PinningToACoreThatDoesNotExistFailsAndLeavesTheAffinity)
{
    const test::CallerSchedulingKept keeper;
    auto& control = ThreadControl::get();
    // Not the cores this process may run on: under an affinity mask (taskset,
    // a container's CPU list) the core after the last allowed one exists, and
    // a thread may be pinned to it.
    const auto present = presentProcessors();
    ASSERT_FALSE (present.empty());
    // One past the highest present core, so a core that does not exist on this machine even when
    // the affinity mask hides some that do.
    const int afterTheLast = *std::max_element (present.begin(), present.end()) + 1;
    const auto before = affinityOf (pthread_self());

    // 65 aliases core 1 modulo 64: pinning must name core 65 itself.
    for (const int core : { -1, ThreadControl::maxCores, afterTheLast, 4095, 65 })
    {
        // A candidate that is present (65 on a machine with 66 or more processors) would be pinned
        // successfully, so it is left out.
        if (std::find (present.begin(), present.end(), core) != present.end())
            continue;
        const auto result = control.pinCurrentThreadToCore (core);
        EXPECT_FALSE (result.ok) << "core " << core;
        // A refused pin reports no previous mask and a nonzero error, and the affinity read back
        // must be the one from before the loop.
        EXPECT_EQ (result.previousMask, 0u) << "core " << core;
        EXPECT_NE (result.error, 0) << "core " << core;
        EXPECT_EQ (affinityOf (pthread_self()), before) << "core " << core;
    }
}

// The sleeper blocks on the future, so its handle stays valid until release is set below.
TEST (ThreadControl, PinsAnotherThreadAndSetsAMask)
{
    const auto allowed = CpuTopologySource::allowedProcessors();
    ASSERT_FALSE (allowed.empty());

    std::promise<void> release;
    auto released = release.get_future();
    std::thread sleeper ([&] { released.wait(); });

    auto& control = ThreadControl::get();
    const auto pinned = control.pinThreadToCore (sleeper.native_handle(), allowed.back());
    EXPECT_TRUE (pinned.ok);
    EXPECT_EQ (affinityOf (sleeper.native_handle()), std::vector<int> { allowed.back() });

    // Masks only carry cores below 64 (see the maskOfCore test), so the mask step runs only when
    // both ends fit.
    if (allowed.front() < 64 && allowed.back() < 64)
    {
        const uint64_t mask = ThreadControl::maskOfCore (allowed.front()) | ThreadControl::maskOfCore (allowed.back());
        const auto masked = control.setThreadAffinityMask (sleeper.native_handle(), mask);
        EXPECT_TRUE (masked.ok);
        // The previous mask is the single-core mask left by the pin just before.
        EXPECT_EQ (masked.previousMask, ThreadControl::maskOfCore (allowed.back()));
        auto expected = std::vector<int> { allowed.front(), allowed.back() };
        // When only one core is allowed, front and back are the same core, and affinityOf lists it
        // once.
        expected.erase (std::unique (expected.begin(), expected.end()), expected.end());
        EXPECT_EQ (affinityOf (sleeper.native_handle()), expected);
    }
    // An empty mask names no core and is refused.
    EXPECT_FALSE (control.setThreadAffinityMask (sleeper.native_handle(), 0).ok);

    // Set before join, otherwise the sleeper never returns and join blocks for ever.
    release.set_value();
    sleeper.join();
}

TEST (ThreadControl, MaskOfCoreCoversOnlyTheFirst64Cores)
{
    // Bit n for cores 0 to 63; 64 and -1 give 0 rather than a shift out of range.
    EXPECT_EQ (ThreadControl::maskOfCore (0), 1u);
    EXPECT_EQ (ThreadControl::maskOfCore (63), uint64_t { 1 } << 63);
    EXPECT_EQ (ThreadControl::maskOfCore (64), 0u);
    EXPECT_EQ (ThreadControl::maskOfCore (-1), 0u);
}

TEST (ThreadControl, TimeCriticalPriorityWithPrivilegeReadsBackAs15)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the privilege of root";
    // On a thread of its own, so the FIFO priority set here ends with that thread.
    onOwnThread ([] {
        auto& control = ThreadControl::get();
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::normalPriority);
        const auto result = control.setCurrentThreadTimeCritical();
        EXPECT_TRUE (result.ok) << result.error;
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::timeCriticalPriority);
        EXPECT_EQ (fifoPriorityOfCurrentThread(), ThreadControl::timeCriticalFifoPriority);

        EXPECT_TRUE (control.setNormalPriority (pthread_self()).ok);
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::normalPriority);
    });
}

// A thread already at FIFO priority timeCriticalFifoPriority + 10 is reported as succeeding but is
// not lowered to timeCriticalFifoPriority.
TEST (ThreadControl, AThreadAlreadyAboveTimeCriticalKeepsItsPriority)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs the privilege of root";
    onOwnThread ([] {
        sched_param high {};
        high.sched_priority = ThreadControl::timeCriticalFifoPriority + 10;
        ASSERT_EQ (pthread_setschedparam (pthread_self(), SCHED_FIFO, &high), 0);
        EXPECT_TRUE (ThreadControl::get().setCurrentThreadTimeCritical().ok);
        EXPECT_EQ (fifoPriorityOfCurrentThread(), ThreadControl::timeCriticalFifoPriority + 10);
    });
}

TEST (ThreadControl, WithoutPrivilegeTheRealtimeLimitDecides)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    // No privilege and no real-time allowance: refused with EPERM, the
    // thread stays at normal priority.
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // Done in a child process, since the dropped privilege and lowered limit cannot be undone
        // in the test process; each non-empty return names the step that failed.
        if (! test::setResourceLimit (RLIMIT_RTPRIO, 0) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        auto& control = ThreadControl::get();
        const auto result = control.setCurrentThreadTimeCritical();
        if (result.ok || result.error != EPERM)
            return "expected EPERM, got ok=" + std::to_string (result.ok) + " error=" + std::to_string (result.error);
        if (control.getCurrentThreadPriority() != ThreadControl::normalPriority)
            return "priority changed although refused";
        return "";
    });
}

TEST (ThreadControl, WithoutPrivilegeAnRtprioLimitGrantsThatPriority)
{
    rlimit realtime {};
    getrlimit (RLIMIT_RTPRIO, &realtime);
    // A soft limit of 10 cannot exceed the hard limit, so a hard limit below 10 (and not
    // unlimited) skips the test.
    if (geteuid() != 0 || (realtime.rlim_max != RLIM_INFINITY && realtime.rlim_max < 10))
        GTEST_SKIP() << "needs root and a hard rtprio limit of at least 10";

    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        if (! test::setResourceLimit (RLIMIT_RTPRIO, 10) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        auto& control = ThreadControl::get();
        const auto result = control.setCurrentThreadTimeCritical();
        if (! result.ok)
            return "refused with error " + std::to_string (result.error);
        if (control.getCurrentThreadPriority() != ThreadControl::timeCriticalPriority)
            return "does not read back as time-critical";
        // The FIFO priority granted is capped at the limit: 10, not timeCriticalFifoPriority.
        if (fifoPriorityOfCurrentThread() != 10)
            return "FIFO priority " + std::to_string (fifoPriorityOfCurrentThread()) + " instead of 10";
        return "";
    });
}

// The "Pro Audio" stand-in is real-time scheduling: a time-sharing thread is
// refused, a real-time one gets the token, which the priority and leave
// calls accept.
TEST (ThreadControl, ProAudioRegistrationFollowsRealtimeScheduling)
{
    auto& control = ThreadControl::get();
    onOwnThread ([&] {
        // A time-sharing thread gets no handle and EPERM, and the priority and leave calls reject
        // that null handle.
        const auto refused = control.registerProAudioTask();
        EXPECT_EQ (refused.handle, nullptr);
        EXPECT_EQ (refused.error, (uint32_t) EPERM);
        EXPECT_FALSE (control.setProAudioPriority (refused.handle, ThreadControl::ProAudioPriority::critical));
        EXPECT_FALSE (control.revertProAudioTask (refused.handle));
    });

    if (geteuid() != 0)
        GTEST_SKIP() << "the granted branch needs a process that may set SCHED_FIFO";

    onOwnThread ([&] {
        // Registration is granted only after the thread runs under SCHED_FIFO.
        ASSERT_TRUE (control.setCurrentThreadTimeCritical().ok);
        const auto granted = control.registerProAudioTask();
        EXPECT_NE (granted.handle, nullptr);
        EXPECT_EQ (granted.error, 0u);
        EXPECT_TRUE (control.setProAudioPriority (granted.handle, ThreadControl::ProAudioPriority::critical));
        EXPECT_TRUE (control.revertProAudioTask (granted.handle));
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::timeCriticalPriority); // leaving keeps the priority
        // Looking the thread up by its kernel id gives the same answer as asking for the current
        // thread.
        EXPECT_EQ (control.getPriorityOfThreadId (ThreadControl::currentThreadId()), ThreadControl::timeCriticalPriority);
    });
    // Back on the test thread, still at normal priority: the raise stayed on the thread that
    // ended.
    EXPECT_EQ (control.getPriorityOfThreadId (ThreadControl::currentThreadId()), ThreadControl::normalPriority);
}

// The desktop's real-time service raises a thread from another process; the
// thread must see that, although its C library remembers what it read before.
TEST (ThreadControl, AThreadRaisedFromOutsideReadsBackAsTimeCritical)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "raising a thread needs a process that may set SCHED_FIFO";

    auto& control = ThreadControl::get();
    onOwnThread ([&] {
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::normalPriority);
        sched_param param {};
        param.sched_priority = 5;
        // Set through the kernel id with sched_setscheduler, not pthread_setschedparam, so the C
        // library's remembered parameters stay at normal; even FIFO priority 5 must read back as
        // time-critical and be accepted for registration.
        ASSERT_EQ (sched_setscheduler ((pid_t) ThreadControl::currentThreadId(), SCHED_FIFO | SCHED_RESET_ON_FORK, &param), 0);
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::timeCriticalPriority);
        EXPECT_NE (control.registerProAudioTask().handle, nullptr);
    });
}

TEST (ThreadControl, AFakeReplacesTheSystemForItsLifetime)
{
    // Overrides only the three pro-audio calls; everything else falls through to the real
    // ThreadControl.
    struct GrantingFake : ThreadControl
    {
        int token = 0;
        int reverts = 0;
        ProAudioRegistration registerProAudioTask() noexcept override { return { &token, 0 }; }
        bool setProAudioPriority (void* handle, ProAudioPriority) noexcept override { return handle == &token; }
        // The increment counts each accepted revert; it always yields true once the handle
        // matches.
        bool revertProAudioTask (void* handle) noexcept override { return handle == &token && ++reverts > 0; }
    };

    GrantingFake fake;
    {
        ThreadControl::ScopedReplacement replacement (fake);
        auto& control = ThreadControl::get();
        const auto registration = control.registerProAudioTask();
        EXPECT_EQ (registration.handle, &fake.token);
        EXPECT_TRUE (control.setProAudioPriority (registration.handle, ThreadControl::ProAudioPriority::high));
        EXPECT_TRUE (control.revertProAudioTask (registration.handle));
        // What the fake does not override still reaches the system.
        EXPECT_EQ (control.getCurrentThreadPriority(), ThreadControl::normalPriority);
    }
    // Exactly one revert reached the fake, and once the replacement's scope ends get() is the
    // system again, which refuses this time-sharing thread.
    EXPECT_EQ (fake.reverts, 1);
    EXPECT_EQ (ThreadControl::get().registerProAudioTask().handle, nullptr);
}

TEST (ThreadControl, ThreadIdsAreTheKernelsAndDifferPerThread)
{
    const auto mine = ThreadControl::currentThreadId();
    // The id is the kernel's gettid value, not a pthread handle.
    EXPECT_EQ (mine, (uint32_t) syscall (SYS_gettid));
    uint32_t other = 0;
    onOwnThread ([&] { other = ThreadControl::currentThreadId(); });
    EXPECT_NE (other, 0u);
    EXPECT_NE (other, mine);
}
} // namespace zq::platform

namespace zq::platform
{
namespace
{
int niceOfCurrentThread()
{
    // A nice value of -1 is valid, so getpriority tells errors only through errno, which has to be
    // cleared first.
    errno = 0;
    return getpriority (PRIO_PROCESS, (id_t) syscall (SYS_gettid));
}

// Lowers the calling thread one step and restores it; "" when both did
// what lowered says.
std::string lowerAndRestore (bool expectLowered)
{
    auto& control = ThreadControl::get();
    const int before = niceOfCurrentThread();
    // Seeded with a value no nice can take, so an output the call never wrote is caught below.
    int toRestore = -100;
    const bool lowered = control.lowerCurrentThreadBelowNormal (toRestore);
    if (lowered != expectLowered)
        return "lowered = " + std::to_string (lowered);
    // A refused step must leave the nice value as it was.
    if (! lowered)
        return niceOfCurrentThread() == before ? "" : "a refused step changed the nice value";
    // From nice 0: lowered to 1, with 0 handed back to restore to.
    if (niceOfCurrentThread() != before + 1 || toRestore != before)
        return "not one step below normal";
    if (! control.restoreCurrentThreadNice (toRestore).ok || niceOfCurrentThread() != before)
        return "could not step back";
    return "";
}
} // namespace

TEST (ThreadControl, BelowNormalIsOneNiceStepAndStepsBack)
{
    // Skipped unless the way back to the current nice value is allowed; the step itself runs on
    // its own thread, so a failed restore does not leave the test thread slowed.
    if (! ThreadControl::get().mayRaiseNiceTo (niceOfCurrentThread()))
        GTEST_SKIP() << "this process may not raise a thread's priority";
    std::string failure;
    onOwnThread ([&] { failure = lowerAndRestore (true); });
    EXPECT_EQ (failure, "");
}

// A thread lowered by a process that may not raise it back would stay slow
// for good: without the privilege or a nice limit that allows the way back,
// the thread is left alone.
TEST (ThreadControl, BelowNormalOnlyWhenTheStepBackIsAllowed)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // RLIMIT_NICE 0 lets an unprivileged thread go no lower than nice 20, so a lowered thread
        // could not return and the step must be refused.
        if (! test::setResourceLimit (RLIMIT_NICE, 0) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        return lowerAndRestore (false);
    });
}

TEST (ThreadControl, BelowNormalWithANiceLimitThatAllowsTheWayBack)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "dropping to another user needs root";
    rlimit niceLimit {};
    getrlimit (RLIMIT_NICE, &niceLimit);
    // A soft limit of 20 cannot exceed the hard limit, so a hard limit below 20 skips the test.
    if (niceLimit.rlim_max != RLIM_INFINITY && niceLimit.rlim_max < 20)
        GTEST_SKIP() << "the way back by a nice limit needs a hard limit of at least 20";
    ZQ_EXPECT_IN_CHILD_PROCESS ([]() -> std::string {
        // A limit of 20 allows nice values down to 0, so a thread at nice 0 lowered to 1 may step
        // back.
        if (! test::setResourceLimit (RLIMIT_NICE, 20) || ! test::becomeUnprivileged())
            return "cannot drop privileges";
        return lowerAndRestore (true);
    });
}
} // namespace zq::platform
