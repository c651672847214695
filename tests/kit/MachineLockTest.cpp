// The machine-wide lock JACK tests take: a waiter gives up at its bound and
// says whom it waited for; waiters take the lock in the order they came; a
// holder that holds it past its bound is ended and the next waiter gets it.

#include "harness/ChildProcess.h"
#include "harness/MachineLock.h"

#include <juce_core/juce_core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <future>
#include <stdexcept>
#include <thread>
#include <unistd.h>

namespace zq::test
{
namespace
{
using ::testing::HasSubstr;

// A bound on holding the lock that no test below comes near.
constexpr double longHold = 600;

// A lock on a fresh file of its own, with its queue folder removed after.
struct LockFile
{
    juce::TemporaryFile file;
    std::string path = file.getFile().getFullPathName().toStdString();
    juce::File queue { juce::String (path + ".queue") };

    ~LockFile() { queue.deleteRecursively(); }

    int waiters() const { return queue.getNumberOfChildFiles (juce::File::findFiles | juce::File::ignoreHiddenFiles); }
};

// Two locks on one file conflict like two processes: each has a file
// description of its own.
TEST (MachineLock, AWaiterGivesUpAtItsBoundAndNamesTheHolder)
{
    const LockFile lock;
    const auto& path = lock.path;
    MachineLock holder (path), waiter (path);
    holder.acquire (1, longHold);

    try
    {
        waiter.acquire (0.5, longHold);
        FAIL() << "the lock was taken twice";
    }
    catch (const std::runtime_error& e)
    {
        EXPECT_THAT (e.what(), HasSubstr ("waited 0.5 s for the machine-wide test lock " + path));
        EXPECT_THAT (e.what(), HasSubstr ("held by pid " + std::to_string (getpid())));
        EXPECT_THAT (e.what(), HasSubstr ("test MachineLock.AWaiterGivesUpAtItsBoundAndNamesTheHolder, since "));
    }

    holder.release();
    EXPECT_NO_THROW (waiter.acquire (1, longHold)) << "free again once its holder lets it go";
    waiter.release();
}
TEST (MachineLock, TheLockGoesToTheWaiterThatCameFirst)
{
    LockFile lock;
    MachineLock holder (lock.path), first (lock.path), later (lock.path);
    holder.acquire (1, longHold);

    std::atomic<bool> firstHasIt { false };
    std::thread firstWaiter ([&]
    {
        try
        {
            first.acquire (10, longHold);
            firstHasIt = true;
        }
        catch (const std::runtime_error&)
        {
        }
    });
    for (int i = 0; i < 500 && lock.waiters() == 0; ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (10));
    ASSERT_EQ (lock.waiters(), 1) << "the first waiter is in the queue";

    // Free now, but the first waiter is in line before this one, which
    // polls at once and would otherwise take it.
    holder.release();
    bool laterTookIt = true;
    try
    {
        later.acquire (0.05, longHold);
    }
    catch (const std::runtime_error&)
    {
        laterTookIt = false;
    }
    EXPECT_FALSE (laterTookIt) << "a later waiter went before the first";
    if (laterTookIt)
        later.release();
    firstWaiter.join();
    EXPECT_TRUE (firstHasIt);
    if (firstHasIt)
        first.release();
    EXPECT_EQ (lock.waiters(), 0) << "no ticket is left behind";
}

TEST (MachineLock, ATicketLeftByADeadWaiterHoldsNoOneUp)
{
    LockFile lock;
    ASSERT_TRUE (lock.queue.createDirectory().wasOk());
    // Older than any new ticket, and no process holds it.
    ASSERT_TRUE (lock.queue.getChildFile ("00000000000000000001-1-0").create().wasOk());

    MachineLock waiter (lock.path);
    EXPECT_NO_THROW (waiter.acquire (1, longHold));
    waiter.release();
    EXPECT_EQ (lock.waiters(), 0);
}
// Run twice: as the test, which waits for the lock while a copy of itself
// holds it with a bound of one second and hangs.
TEST (MachineLock, AHolderThatHangsIsEndedAtItsBoundAndTheNextWaiterGetsTheLock)
{
    if (const char* path = std::getenv ("ZQ_HANGING_HOLDER_LOCK"))
    {
        MachineLock holder (path);
        holder.acquire (10, 1.0);
        for (;;)
            pause();
    }

    const LockFile lock;
    auto holder = std::async (std::launch::async, [&lock] {
        return runThisTestAgain ({ { "ZQ_HANGING_HOLDER_LOCK", lock.path } }, 120);
    });
    // Once the holder has the lock, its record is in the file.
    const juce::File record (lock.path);
    for (int i = 0; i < 6000 && record.getSize() == 0 && holder.wait_for (std::chrono::milliseconds (10)) != std::future_status::ready; ++i)
    {
    }
    ASSERT_GT (record.getSize(), 0) << "the copy never took the lock";

    MachineLock waiter (lock.path);
    EXPECT_NO_THROW (waiter.acquire (30, longHold)) << "the next waiter gets the lock";
    waiter.release();

    const auto ended = holder.get();
    EXPECT_TRUE (ended.signalled && ended.signal == SIGABRT) << ended.describe();
    EXPECT_THAT (ended.output, HasSubstr ("test MachineLock.AHolderThatHangsIsEndedAtItsBoundAndTheNextWaiterGetsTheLock held "
                                          "the machine-wide test lock " + lock.path + " for 1 s, the longest a test may "
                                          "hold it, and is ended"));
}
} // namespace
} // namespace zq::test
