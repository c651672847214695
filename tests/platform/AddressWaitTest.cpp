#include "platform/AddressWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace zq::platform
{
TEST (AddressWait, ReturnsAtOnceWhenTheWordMovedAndTimesOutWhenNot)
{
    std::atomic<uint32_t> word { 7 };
    EXPECT_TRUE (AddressWait::waitWhileEqual (word, 6));      // differs: no sleep
    EXPECT_FALSE (AddressWait::waitWhileEqual (word, 7, 20)); // nobody wakes it
    EXPECT_FALSE (AddressWait::waitWhileEqual (word, 7, 0));
}

// A 64-bit counter: any difference counts, also one in the high half only
// (which the kernel cannot see), and waking through the counter releases a
// sleeper when an increment carries into the high half.
TEST (AddressWait, SixtyFourBitCounterIsComparedWholeAndWakesAcrossTheHalves)
{
    std::atomic<uint64_t> counter { 7 };
    EXPECT_TRUE (AddressWait::waitWhileEqual (counter, 6));
    EXPECT_TRUE (AddressWait::waitWhileEqual (counter, 7 + (uint64_t (1) << 32)));
    EXPECT_FALSE (AddressWait::waitWhileEqual (counter, 7, 20));

    counter.store (0xffffffffu);
    std::atomic<bool> released { false };
    std::thread waiter ([&] {
        while (counter.load() == 0xffffffffu)
            AddressWait::waitWhileEqual (counter, 0xffffffffu);
        released = true;
    });

    counter.fetch_add (1);
    AddressWait::wakeAll (counter);
    waiter.join();
    EXPECT_TRUE (released.load());
    EXPECT_EQ (counter.load(), uint64_t (1) << 32);
}

TEST (AddressWait, MicrosecondTimeOutEndsAWaitNobodyWakes)
{
    std::atomic<uint32_t> word { 3 };
    EXPECT_TRUE (AddressWait::waitWhileEqualMicros (word, 2, 1000000)); // differs: no sleep
    EXPECT_FALSE (AddressWait::waitWhileEqualMicros (word, 3, 2000));
    EXPECT_FALSE (AddressWait::waitWhileEqualMicros (word, 3, 0));
}

// A partial wake releases at most the asked number of sleepers; the others
// sleep on until a later wake.
TEST (AddressWait, WakeSomeReleasesNoMoreThanAsked)
{
    constexpr int sleeperCount = 4;
    std::atomic<uint32_t> word { 0 };
    std::atomic<int> asleep { 0 }, released { 0 };
    std::vector<std::thread> sleepers;
    for (int i = 0; i < sleeperCount; ++i)
        sleepers.emplace_back ([&] {
            asleep.fetch_add (1);
            // The word stays 0 until the end: only a wake (or the long
            // time-out of a lost one) ends this wait.
            AddressWait::waitWhileEqual (word, 0, 60000);
            released.fetch_add (1);
        });

    while (asleep.load() < sleeperCount)
        std::this_thread::yield();
    std::this_thread::sleep_for (std::chrono::milliseconds (500)); // let all reach the kernel

    // A sleeper that had not reached the kernel misses a wake: ask again
    // until one was released, counting the wakes.
    int wakes = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (30);
    while (released.load() < 1 && std::chrono::steady_clock::now() < deadline)
    {
        AddressWait::wakeSome (word, 1);
        ++wakes;
        for (int i = 0; i < 100 && released.load() < 1; ++i)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (300));
    EXPECT_GE (released.load(), 1);
    EXPECT_LE (released.load(), wakes);
    EXPECT_LT (released.load(), sleeperCount);

    word.store (1);
    AddressWait::wakeAll (word);
    for (auto& t : sleepers)
        t.join();
    EXPECT_EQ (released.load(), sleeperCount);
}

TEST (AddressWait, WakeReleasesAWaiterWithoutTimeOut)
{
    std::atomic<uint32_t> word { 0 };
    std::atomic<bool> released { false };
    std::thread waiter ([&] {
        while (word.load() == 0)
            AddressWait::waitWhileEqual (word, 0);
        released = true;
    });

    word.store (1);
    AddressWait::wakeAll (word);
    waiter.join();
    EXPECT_TRUE (released.load());
}

// Many rounds, each one increment and one wake; every waiter must see every
// round. Waiters sleep with a long time-out only so that a broken wake cannot
// hang the test: a wait that times out although the word has moved on is a
// lost wake, and counts as a failure.
TEST (AddressWait, EveryWaiterWakesForEveryRound)
{
    constexpr int waiterCount = 6;
    constexpr uint32_t rounds = 3000;

    std::atomic<uint32_t> sequence { 0 };
    std::atomic<int> acknowledged { 0 };
    std::atomic<bool> stopping { false };
    std::atomic<int> lostWakes { 0 };
    std::vector<uint32_t> roundsSeen (waiterCount, 0);
    std::vector<int> sawEveryValue (waiterCount, 1);
    std::vector<std::thread> waiters;

    for (int i = 0; i < waiterCount; ++i)
        waiters.emplace_back ([&, i] {
            uint32_t seen = 0;
            for (;;)
            {
                while (sequence.load() == seen && ! stopping.load())
                    if (! AddressWait::waitWhileEqual (sequence, seen, 2000) && sequence.load() != seen)
                        lostWakes.fetch_add (1);
                if (stopping.load())
                    return;
                const uint32_t now = sequence.load();
                if (now != seen + 1)
                    sawEveryValue[(size_t) i] = 0;
                seen = now;
                ++roundsSeen[(size_t) i];
                acknowledged.fetch_add (1);
            }
        });

    bool allAcknowledged = true;
    for (uint32_t round = 1; round <= rounds && allAcknowledged && lostWakes.load() == 0; ++round)
    {
        sequence.store (round);
        AddressWait::wakeAll (sequence);

        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds (60);
        while (acknowledged.load() < (int) round * waiterCount)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                ADD_FAILURE() << "round " << round << " was not seen by every waiter";
                allAcknowledged = false;
                break;
            }
            std::this_thread::yield();
        }
    }

    stopping = true;
    sequence.fetch_add (1);
    AddressWait::wakeAll (sequence);
    for (auto& t : waiters)
        t.join();

    EXPECT_EQ (lostWakes.load(), 0);
    for (int i = 0; i < waiterCount; ++i)
    {
        EXPECT_EQ (roundsSeen[(size_t) i], rounds) << "waiter " << i;
        EXPECT_EQ (sawEveryValue[(size_t) i], 1) << "waiter " << i;
    }
}
} // namespace zq::platform
