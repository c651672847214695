/*
 * Tests the sleep lock and the real-time priority requests against fake desktop bus services on a
 * private system bus from the test harness. Each test starts the bus, then the fake service, and
 * checks that both are ready before calling the code under test. Afterwards it inspects what the
 * fake recorded: calls, requests, run-time limits and lock state. Grants of SCHED_FIFO or a lower
 * nice value happen in a child process, so they end with it. The time-out test runs its calls in a
 * std::async task under a deadline, so a hang shows as a failure.
 */
#include "platform/ProcessControl.h"
#include "platform/RealtimeKit.h"
#include "platform/SleepInhibitor.h"

#include "harness/FakeRealtimeKit.h"
#include "harness/FakeSessionManager.h"
#include "harness/InChildProcess.h"
#include "harness/ParkedThread.h"
#include "harness/PrivateSystemBus.h"
#include "harness/ScopedEnvironmentVariable.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include <sched.h>
#include <sys/resource.h>

namespace zq::platform
{
namespace
{
using test::FakeBusService;
using test::FakeRealtimeKit;
using test::FakeSessionManager;

// Generous: the calls under test give up after about a second each.
constexpr int generousWaitMs = 60000;

// Runs checks in a child process of their own: what the real-time service
// grants (SCHED_FIFO, a run-time limit) must not outlive the test.
template <typename Checks>
void inChildProcess (Checks checks)
{
    // The threadsafe style re-executes the test binary for the child rather than forking the
    // running process with its threads.
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    // Only the exit code is checked: the empty pattern matches any output on stderr.
    EXPECT_EXIT (test::runChecksAndExit (checks), ::testing::ExitedWithCode (0), "");
}

int fifoPriorityOf (uint32_t threadId)
{
    sched_param param {};
    // sched_getscheduler may OR SCHED_RESET_ON_FORK into the policy, so it is masked off before
    // comparing with SCHED_FIFO. On Linux a thread id works as the pid here.
    const int policy = sched_getscheduler ((pid_t) threadId) & ~SCHED_RESET_ON_FORK;
    // -1 stands both for a thread that is not FIFO and for a failed query.
    if (policy != SCHED_FIFO || sched_getparam ((pid_t) threadId, &param) != 0)
        return -1;
    return param.sched_priority;
}
} // namespace

TEST (SleepInhibitor, HoldsTheSessionManagersBlockingLockUntilReleased)
{
    test::PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.startError();
    FakeSessionManager sessionManager;
    ASSERT_TRUE (sessionManager.isReady()) << sessionManager.problem();

    ProcessControl process;
    const auto block = process.preventSleep ("ZQ Test", "A show is running");
    EXPECT_TRUE (block.systemKeptAwake);
    EXPECT_EQ (block.error, 0);
    EXPECT_TRUE (block.noDisplay); // no message manager here, so no display to keep on
    EXPECT_TRUE (block.complete());

    // Exactly one inhibit call was made, with these fields as the fake recorded them.
    const auto calls = sessionManager.calls();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].what, "sleep:idle");
    EXPECT_EQ (calls[0].who, "ZQ Test");
    EXPECT_EQ (calls[0].why, "A show is running");
    EXPECT_EQ (calls[0].mode, "block");
    EXPECT_TRUE (sessionManager.lockHeld());

    // Asking again keeps the one lock; allowing sleep closes it.
    EXPECT_TRUE (process.preventSleep ("ZQ Test", "A show is running").systemKeptAwake);
    // The second request added no call, so the lock already held is reused.
    EXPECT_EQ (sessionManager.calls().size(), 1u);
    process.allowSleep();
    // Releasing closes the lock on the fake's side, and the wait returns once the fake sees that.
    EXPECT_TRUE (sessionManager.waitUntilReleased (generousWaitMs));
}

TEST (SleepInhibitor, TheLockEndsWithItsHolder)
{
    test::PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.startError();
    FakeSessionManager sessionManager;
    ASSERT_TRUE (sessionManager.isReady()) << sessionManager.problem();

    {
        // The inhibitor holds the lock only inside this block; its destruction is what the wait
        // below observes.
        SleepInhibitor inhibitor;
        ASSERT_TRUE (inhibitor.acquire ("ZQ Test", "testing").ok);
        EXPECT_TRUE (inhibitor.isHeld());
        EXPECT_TRUE (sessionManager.lockHeld());
    }
    EXPECT_TRUE (sessionManager.waitUntilReleased (generousWaitMs));
}

// Where the bus, the service or its answer is missing, both requests end
// with the reason, within their own time-out: the library's default is set
// to an hour here, far beyond the generous wait.
TEST (SystemBusServices, MissingBusServiceOrAnswerEndsInAnErrorNotAHang)
{
    const struct
    {
        const char* name;
        bool withBus;
        // Without a value, neither fake service is started; otherwise both fakes share the chosen
        // behaviour.
        std::optional<FakeBusService::Behaviour> services;
        // The same errno is expected from the sleep lock and from the real-time request, per case.
        int error;
    } cases[] = {
        { "no bus at all", false, std::nullopt, ENOENT },
        { "a bus without the services", true, std::nullopt, EHOSTUNREACH },
        { "services that never answer", true, FakeBusService::Behaviour::neverAnswers, ETIMEDOUT },
    };

    test::ScopedEnvironmentVariable libraryDefault ("SYSTEMD_BUS_TIMEOUT", "3600");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Left empty in the case without a bus, so no bus exists at all there.
        std::unique_ptr<test::PrivateSystemBus> bus;
        if (c.withBus)
        {
            bus = std::make_unique<test::PrivateSystemBus>();
            ASSERT_TRUE (bus->isRunning()) << bus->startError();
        }
        std::unique_ptr<FakeSessionManager> sessionManager;
        std::unique_ptr<FakeRealtimeKit> realtimeKit;
        if (c.services)
        {
            sessionManager = std::make_unique<FakeSessionManager> (*c.services);
            realtimeKit = std::make_unique<FakeRealtimeKit> (FakeRealtimeKit::Limits {}, *c.services);
            ASSERT_TRUE (sessionManager->isReady() && realtimeKit->isReady());
        }

        // A live thread for the real-time request to target; it must not end up at FIFO priority.
        test::ParkedThread thread;
        // Both calls run in one task, so a hang in either one is caught by the deadline below
        // rather than stopping the test.
        auto outcome = std::async (std::launch::async, [&] {
            SleepInhibitor inhibitor;
            const auto lock = inhibitor.acquire ("ZQ Test", "testing");
            EXPECT_FALSE (inhibitor.isHeld());
            // Requests priority 20 for the parked thread.
            return std::make_pair (lock, RealtimeKit::makeThreadRealtime (thread.threadId(), 20));
        });
        ASSERT_EQ (outcome.wait_for (std::chrono::milliseconds (generousWaitMs)), std::future_status::ready);

        const auto [lock, grant] = outcome.get();
        EXPECT_FALSE (lock.ok);
        EXPECT_EQ (lock.error, c.error);
        EXPECT_FALSE (grant.realtime);
        EXPECT_FALSE (grant.highPriority);
        EXPECT_EQ (grant.error, c.error);
        // Neither a failed request nor a time-out may leave the thread at FIFO priority.
        EXPECT_EQ (fifoPriorityOf (thread.threadId()), -1);
        // On failure, describe names the thread and the errno and reports that the thread stays at
        // normal priority.
        EXPECT_EQ (RealtimeKit::describe (thread.threadId(), grant),
                   "[Priority] RealtimeKit unavailable for thread " + std::to_string (thread.threadId()) + " (err "
                       + std::to_string (c.error) + ") - stays at normal priority, non-fatal");
    }
}

// Asked for a priority, the service gets the lower of it and its ceiling,
// after the process has limited its real-time run time to at most the
// service's maximum, with the soft limit at half of it, where the process is
// warned before it is killed (lower limits already set stay).
TEST (RealtimeKit, LimitsTheRunTimeFirstThenAsksForTheThreadAtMostAtTheCeiling)
{
    if (! FakeRealtimeKit::canGrantRealtime())
        GTEST_SKIP() << "the fake service grants SCHED_FIFO for real, which needs a privileged test process";

    const struct
    {
        const char* name;
        int wanted;
        rlim_t softBefore, hardBefore;
        int expectedPriority;
        rlim_t expectedSoft, expectedHard;
    } cases[] = {
        { "above the ceiling, no limit yet", 70, RLIM_INFINITY, RLIM_INFINITY, 20, 75000, 150000 },
        { "below the ceiling, a lower limit already", 10, 50000, 100000, 10, 50000, 100000 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        inChildProcess ([&c] {
            const rlimit before { c.softBefore, c.hardBefore };
            // The starting limits are set in the child before the bus exists, so the code under
            // test finds them in place.
            ASSERT_EQ (setrlimit (RLIMIT_RTTIME, &before), 0);
            test::PrivateSystemBus bus;
            ASSERT_TRUE (bus.isRunning()) << bus.startError();
            // The three values match the ceiling of 20, the run-time maximum of 150000 and the
            // nice level of -11 that the cases expect.
            FakeRealtimeKit service ({ 20, 150000, -11 });
            ASSERT_TRUE (service.isReady()) << service.problem();

            test::ParkedThread thread;
            const auto grant = RealtimeKit::makeThreadRealtime (thread.threadId(), c.wanted);
            EXPECT_TRUE (grant.realtime);
            EXPECT_EQ (grant.fifoPriority, c.expectedPriority);
            EXPECT_EQ (grant.error, 0);
            EXPECT_EQ (fifoPriorityOf (thread.threadId()), c.expectedPriority);

            const auto requests = service.requests();
            ASSERT_EQ (requests.size(), 1u);
            EXPECT_EQ (requests[0].method, "MakeThreadRealtime");
            EXPECT_EQ (requests[0].threadId, thread.threadId());
            EXPECT_EQ (requests[0].value, c.expectedPriority);
            // The recorded limit is the one the process had when the request arrived, which shows
            // the limit was set before the request was made.
            EXPECT_EQ (requests[0].runTimeLimit.rlim_cur, c.expectedSoft);
            EXPECT_EQ (requests[0].runTimeLimit.rlim_max, c.expectedHard);

            EXPECT_EQ (RealtimeKit::describe (thread.threadId(), grant),
                       "[Priority] RealtimeKit: thread " + std::to_string (thread.threadId()) + " set to SCHED_FIFO "
                           + std::to_string (c.expectedPriority));
        });
    }
}

TEST (RealtimeKit, ARefusedThreadGetsTheServicesLowestNiceLevelInstead)
{
    if (! FakeRealtimeKit::canGrantRealtime())
        GTEST_SKIP() << "lowering a nice value needs a privileged test process";

    inChildProcess ([] {
        test::PrivateSystemBus bus;
        ASSERT_TRUE (bus.isRunning()) << bus.startError();
        // This fake refuses the real-time request, as the assertions below show, and answers the
        // high-priority one.
        FakeRealtimeKit service ({ 20, 150000, -11 }, FakeBusService::Behaviour::answers, true);
        ASSERT_TRUE (service.isReady()) << service.problem();

        test::ParkedThread thread;
        // Only after the refusal does the code fall back to the second request.
        const auto grant = RealtimeKit::makeThreadRealtime (thread.threadId(), 70);
        EXPECT_FALSE (grant.realtime);
        EXPECT_TRUE (grant.highPriority);
        EXPECT_EQ (grant.niceLevel, -11);
        EXPECT_EQ (grant.error, EACCES); // the bus carries the refusal as "access denied"
        // On Linux, getpriority with a thread id reads that one thread's nice value.
        EXPECT_EQ (getpriority (PRIO_PROCESS, (id_t) thread.threadId()), -11);

        const auto requests = service.requests();
        // First the refused MakeThreadRealtime, then MakeThreadHighPriority with the service's
        // lowest nice level.
        ASSERT_EQ (requests.size(), 2u);
        EXPECT_EQ (requests[1].method, "MakeThreadHighPriority");
        EXPECT_EQ (requests[1].threadId, thread.threadId());
        EXPECT_EQ (requests[1].value, -11);

        EXPECT_EQ (RealtimeKit::describe (thread.threadId(), grant),
                   "[Priority] RealtimeKit refused SCHED_FIFO for thread " + std::to_string (thread.threadId())
                       + " (err 13), nice -11 instead");
    });
}
} // namespace zq::platform
