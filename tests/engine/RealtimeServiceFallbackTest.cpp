// Where the system refuses time-critical scheduling (no privilege, no rtprio
// allowance), the audio thread, the workers and the start-up sleep block go
// to the desktop's services on the system bus instead. These tests serve
// fake services on a private bus and refuse the direct way through the
// platform layer's test seam (as root it would simply succeed).

#include "engine/AudioThreadAffinitySetter.h"
#include "engine/ProcessSetup.h"
#include "engine/WorkerPool.h"
#include "engine/WorkerPoolLogReporter.h"
#include "platform/CpuTopologySource.h"
#include "platform/ThreadControl.h"

#include "harness/CapturedLog.h"
#include "harness/FakeRealtimeKit.h"
#include "harness/FakeSessionManager.h"
#include "harness/InChildProcess.h"
#include "harness/PrivateSystemBus.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

namespace zq
{
namespace
{
using platform::ThreadControl;
using test::FakeBusService;
using test::FakeRealtimeKit;

constexpr int generousWaitMs = 60000;
const FakeRealtimeKit::Limits serviceLimits { 20, 150000, -11 };

// The system says no to time-critical scheduling; everything else is real.
struct RefusingThreadControl final : ThreadControl
{
    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override
    {
        return platform::OsResult::failure (EPERM);
    }
};

template <typename Checks>
void inChildProcess (Checks checks)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (test::runChecksAndExit (checks), ::testing::ExitedWithCode (0), "");
}

// Runs the message loop until a line starting with prefix has arrived.
std::optional<juce::String> waitForLine (const test::CapturedLog& log, const juce::String& prefix, size_t count = 1)
{
    for (int waited = 0; waited < generousWaitMs; waited += 20)
    {
        const auto lines = log.linesStartingWith (prefix);
        if (lines.size() >= count)
            return lines[count - 1];
        juce::MessageManager::getInstance()->runDispatchLoopUntil (20);
    }
    return std::nullopt;
}

// Plays the driver: one block on a thread that then stays alive (so that it
// can still be named by its id) until the test lets it go.
class DriverThread
{
public:
    explicit DriverThread (AudioThreadAffinitySetter& setter)
        : thread ([this, &setter] {
              std::vector<float> left (64, 0.5f);
              float* outputs[] = { left.data() };
              setter.audioDeviceIOCallbackWithContext (nullptr, 0, outputs, 1, 64, {});
              std::unique_lock<std::mutex> guard (lock);
              id = ThreadControl::currentThreadId();
              blockDone = true;
              changed.notify_all();
              changed.wait (guard, [this] { return released; });
          })
    {
        std::unique_lock<std::mutex> guard (lock);
        changed.wait (guard, [this] { return blockDone; });
    }

    ~DriverThread()
    {
        {
            std::lock_guard<std::mutex> guard (lock);
            released = true;
        }
        changed.notify_all();
        thread.join();
    }

    uint32_t threadId() const noexcept { return id; }

private:
    std::mutex lock;
    std::condition_variable changed;
    bool blockDone = false, released = false;
    uint32_t id = 0;
    std::thread thread;
};

int allowedCore (size_t index)
{
    const auto allowed = platform::CpuTopologySource::allowedProcessors();
    return allowed.empty() ? 0 : allowed[index % allowed.size()];
}
} // namespace

TEST (RealtimeServiceFallback, TheAudioThreadIsRaisedByIdFromTheMessageThreadNeverFromItself)
{
    if (! FakeRealtimeKit::canGrantRealtime())
        GTEST_SKIP() << "the fake service grants SCHED_FIFO for real, which needs a privileged test process";

    inChildProcess ([] {
        juce::ScopedJuceInitialiser_GUI juce;
        test::PrivateSystemBus bus;
        ASSERT_TRUE (bus.isRunning()) << bus.startError();
        FakeRealtimeKit service (serviceLimits);
        ASSERT_TRUE (service.isReady()) << service.problem();
        RefusingThreadControl refusing;
        ThreadControl::ScopedReplacement replacement (refusing);
        test::CapturedLog log;

        AudioThreadAffinitySetter setter;
        setter.setAudioCore (allowedCore (1));
        setter.audioDeviceAboutToStart (nullptr);
        DriverThread driver (setter);

        // The first block is over and the service has not been asked: the
        // audio thread did not wait for the bus.
        EXPECT_TRUE (service.requests().empty());

        const auto diag = waitForLine (log, "[Diag] FIRST connection");
        ASSERT_TRUE (diag.has_value()) << log.text();
        const auto requests = service.requests();
        ASSERT_EQ (requests.size(), 1u);
        EXPECT_EQ (requests[0].method, "MakeThreadRealtime");
        EXPECT_EQ (requests[0].threadId, driver.threadId());
        EXPECT_EQ (requests[0].value, 20); // time-critical, at the service's ceiling
        EXPECT_EQ (requests[0].runTimeLimit.rlim_max, (rlim_t) serviceLimits.rtTimeUSecMax);
        // The soft limit warns at half the hard one, which is the last resort.
        EXPECT_EQ (requests[0].runTimeLimit.rlim_cur, (rlim_t) serviceLimits.rtTimeUSecMax / 2);

        const juce::String tid (driver.threadId());
        EXPECT_TRUE (log.hasLine ("[Priority] RealtimeKit: thread " + tid + " set to SCHED_FIFO 20")) << log.text();
        EXPECT_TRUE (diag->startsWith ("[Diag] FIRST connection threadId=" + tid + " priorityBefore=0 priorityAfter=15 setPriOk=1 "))
            << *diag;
        EXPECT_TRUE (diag->contains (" realtime=SCHED_FIFO rtPriorityOk=1 processNice=")) << *diag;
    });
}

// Without a bus, or with a service that never answers, the line says what
// failed and the program goes on at normal priority.
TEST (RealtimeServiceFallback, AnUnavailableServiceLeavesTheAudioThreadsFailureLine)
{
    const struct
    {
        const char* name;
        bool withBus;
        int error;
    } cases[] = { { "no bus at all", false, ENOENT }, { "a service that never answers", true, ETIMEDOUT } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        juce::ScopedJuceInitialiser_GUI juce;
        std::optional<test::PrivateSystemBus> bus;
        std::optional<FakeRealtimeKit> silentService;
        if (c.withBus)
        {
            bus.emplace();
            ASSERT_TRUE (bus->isRunning()) << bus->startError();
            silentService.emplace (serviceLimits, FakeBusService::Behaviour::neverAnswers);
            ASSERT_TRUE (silentService->isReady()) << silentService->problem();
        }
        RefusingThreadControl refusing;
        ThreadControl::ScopedReplacement replacement (refusing);
        test::CapturedLog log;

        AudioThreadAffinitySetter setter;
        setter.setAudioCore (allowedCore (1));
        setter.audioDeviceAboutToStart (nullptr);
        DriverThread driver (setter);

        const auto diag = waitForLine (log, "[Diag] FIRST connection");
        ASSERT_TRUE (diag.has_value()) << log.text();
        const juce::String tid (driver.threadId());
        const juce::String error (c.error);
        EXPECT_TRUE (log.hasLine ("[Priority] RealtimeKit unavailable for thread " + tid + " (err " + error
                                  + ") - stays at normal priority, non-fatal"))
            << log.text();
        EXPECT_TRUE (diag->contains (" priorityAfter=0 setPriOk=0 ")) << *diag;
        EXPECT_TRUE (diag->contains (" realtime=refused rtError=" + error + " processNice=")) << *diag;
    }
}

TEST (RealtimeServiceFallback, WorkersAskTheServiceForThemselvesBeforeThePoolRuns)
{
    if (! FakeRealtimeKit::canGrantRealtime())
        GTEST_SKIP() << "the fake service grants SCHED_FIFO for real, which needs a privileged test process";

    inChildProcess ([] {
        juce::ScopedJuceInitialiser_GUI juce;
        test::PrivateSystemBus bus;
        ASSERT_TRUE (bus.isRunning()) << bus.startError();
        FakeRealtimeKit service (serviceLimits);
        ASSERT_TRUE (service.isReady()) << service.problem();
        RefusingThreadControl refusing;
        ThreadControl::ScopedReplacement replacement (refusing);
        test::CapturedLog log;

        WorkerPool pool ({ allowedCore (2), allowedCore (3) }, WorkerPoolLogReporter::instance());

        // Every worker has asked before the constructor returned, so before
        // any batch could reach it.
        const auto requests = service.requests();
        ASSERT_EQ (requests.size(), 2u);
        std::set<uint64_t> askedFor;
        for (const auto& request : requests)
        {
            EXPECT_EQ (request.method, "MakeThreadRealtime");
            EXPECT_EQ (request.value, 20);
            EXPECT_EQ (request.runTimeLimit.rlim_max, (rlim_t) serviceLimits.rtTimeUSecMax);
            askedFor.insert (request.threadId);
        }
        EXPECT_EQ (askedFor.size(), 2u);

        ASSERT_TRUE (waitForLine (log, "[Diag] worker ", 2).has_value()) << log.text();
        for (const auto threadId : askedFor)
        {
            const juce::String tid ((juce::int64) threadId);
            EXPECT_TRUE (log.hasLine ("[Priority] RealtimeKit: thread " + tid + " set to SCHED_FIFO 20")) << log.text();
            EXPECT_EQ (log.countContaining (" threadId=" + tid + " priBefore=0 priAfter=15 setPriOk=1 "), 1) << log.text();
        }
        EXPECT_EQ (log.countContaining (" realtime=SCHED_FIFO rtPriorityOk=1"), 2) << log.text();
    });
}

TEST (RealtimeServiceFallback, TheSleepLockIsTakenAtStartAndGivenBackAtShutdown)
{
    test::PrivateSystemBus bus;
    ASSERT_TRUE (bus.isRunning()) << bus.startError();
    test::FakeSessionManager sessionManager;
    ASSERT_TRUE (sessionManager.isReady()) << sessionManager.problem();
    test::CapturedLog log;

    preventSystemSleep();
    EXPECT_EQ (log.lines(), std::vector<juce::String> { "[Priority] Sleep inhibitor: sleep/screen-off blocked" });
    const auto calls = sessionManager.calls();
    ASSERT_EQ (calls.size(), 1u);
    EXPECT_EQ (calls[0].what, "sleep:idle");
    EXPECT_EQ (calls[0].who, "ZQ Corvane");
    EXPECT_EQ (calls[0].why, "Live audio is running");
    EXPECT_EQ (calls[0].mode, "block");
    EXPECT_TRUE (sessionManager.lockHeld());

    restoreSystemSleep();
    EXPECT_TRUE (sessionManager.waitUntilReleased (generousWaitMs));
}
} // namespace zq
