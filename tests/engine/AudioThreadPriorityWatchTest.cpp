// The audio thread after the run-time limit dropped it to normal scheduling:
// it is said to run without real-time priority until it has it again, gets
// it back only after the device has called back steadily, takes it back
// itself at the end of a block, and is given it by the desktop's real-time
// service where the system refuses it.

#include "engine/AudioThreadPriorityWatch.h"
#include "harness/CapturedLog.h"
#include "platform/ThreadControl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <thread>

namespace zq::test
{
namespace
{
using platform::ThreadControl;

constexpr uint32_t audioThread = 4242;

// The audio thread's scheduling as the kernel would keep it, and who asked
// for it.
class FakeScheduling final : public ThreadControl
{
public:
    platform::OsResult setTimeCriticalPriority (pthread_t) noexcept override
    {
        callerOfSelfRaise = currentThreadId();
        ++selfRaises;
        if (! systemGrants)
            return platform::OsResult::failure (EPERM);
        audioThreadRealtime = true;
        return platform::OsResult::success();
    }

    int getPriorityOfThreadId (uint32_t threadId) noexcept override
    {
        return threadId == audioThread && audioThreadRealtime ? timeCriticalPriority : normalPriority;
    }

    platform::RealtimeKit::Grant requestTimeCriticalFromService (uint32_t threadId) noexcept override
    {
        serviceAskedFor = threadId;
        platform::RealtimeKit::Grant grant;
        grant.realtime = true;
        grant.fifoPriority = 20;
        audioThreadRealtime = true;
        return grant;
    }

    bool systemGrants = true;
    std::atomic<bool> audioThreadRealtime { false };
    std::atomic<int> selfRaises { 0 };
    std::atomic<uint32_t> callerOfSelfRaise { 0 };
    uint32_t serviceAskedFor = 0;
};

// The end of one block on a thread of its own, as the device's thread runs it.
uint32_t endABlock (AudioThreadPriorityWatch& watch)
{
    uint32_t blockThread = 0;
    std::thread ([&] {
        blockThread = ThreadControl::currentThreadId();
        watch.regainIfAsked();
    }).join();
    return blockThread;
}

class PriorityWatch : public ::testing::Test
{
protected:
    // One second: what the run-time limit reported, and whether blocks came.
    void tick (std::vector<uint32_t> dropped, bool blocksCame)
    {
        if (blocksCame)
            blocks += 100;
        watch.tick (dropped, audioThread, blocks);
    }

    CapturedLog log;
    FakeScheduling scheduling;
    ThreadControl::ScopedReplacement replacement { scheduling };
    AudioThreadPriorityWatch watch;
    juce::int32 blocks = 0;
};

TEST_F (PriorityWatch, TheThreadTakesItsPriorityBackItselfOnceTheBlocksRunSteadily)
{
    tick ({}, true);
    EXPECT_FALSE (watch.isAudioThreadWithoutRealtime());

    tick ({ 77, audioThread }, false);
    EXPECT_TRUE (watch.isAudioThreadWithoutRealtime());
    EXPECT_TRUE (log.contains ("[Priority] The audio thread 4242 runs without real-time priority")) << log.text();

    // One steady second is not enough; nothing is asked of the thread yet.
    tick ({}, true);
    endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 0);

    tick ({}, true);
    const auto blockThread = endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 1);
    EXPECT_EQ (scheduling.callerOfSelfRaise.load(), blockThread) << "raised by the audio thread itself";
    EXPECT_TRUE (watch.isAudioThreadWithoutRealtime()) << "said so until the kernel shows it";

    tick ({}, true);
    EXPECT_FALSE (watch.isAudioThreadWithoutRealtime());
    EXPECT_TRUE (log.hasLine ("[Priority] The audio thread 4242 has real-time priority again.")) << log.text();
    endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 1) << "asked once";
}

TEST_F (PriorityWatch, AThreadStillStuckIsNotGivenItsPriorityBack)
{
    tick ({ audioThread }, false);
    for (int second = 0; second < 5; ++second)
    {
        tick ({}, false); // the call that ran too long still holds the thread: no blocks
        endABlock (watch);
    }
    EXPECT_EQ (scheduling.selfRaises.load(), 0);
    EXPECT_TRUE (watch.isAudioThreadWithoutRealtime());

    // A second drop while it waits starts the steady count afresh.
    tick ({}, true);
    tick ({ audioThread }, true);
    tick ({}, true);
    endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 0);
    tick ({}, true);
    endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 1);
}

TEST_F (PriorityWatch, WhereTheSystemRefusesTheServiceIsAskedForTheThread)
{
    scheduling.systemGrants = false;
    tick ({ audioThread }, false);
    tick ({}, true);
    tick ({}, true);
    endABlock (watch);
    EXPECT_EQ (scheduling.selfRaises.load(), 1);

    tick ({}, true);
    EXPECT_EQ (scheduling.serviceAskedFor, audioThread);
    EXPECT_FALSE (watch.isAudioThreadWithoutRealtime());
}

TEST_F (PriorityWatch, ANewCallbackThreadIsWatchedAfresh)
{
    tick ({ audioThread }, false);
    ASSERT_TRUE (watch.isAudioThreadWithoutRealtime());

    // A device start calls back on a thread the affinity setter set up anew.
    watch.tick ({}, audioThread + 1, blocks + 100);
    EXPECT_FALSE (watch.isAudioThreadWithoutRealtime());
}
} // namespace
} // namespace zq::test
