// A death test whose child hangs fails at the child's deadline, saying which
// death test hung and where, instead of holding its test until CTest's
// time-out kills it without a word.

#include "harness/HangDeadline.h"
#include "harness/ScopedEnvironmentVariable.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtest/gtest-spi.h>

#include <chrono>
#include <csignal>
#include <iostream>
#include <thread>

#include <unistd.h>

namespace zq::test
{
// Outside any anonymous namespace and never inlined, so that the child's
// backtrace can name it.
[[noreturn]] __attribute__ ((noinline)) void hangAsAFaultyPluginMight()
{
    for (;;)
        pause();
}

namespace
{
using ::testing::HasSubstr;

TEST (DeathTestDeadline, AChildThatHangsIsEndedAtItsDeadlineSayingWhatHung)
{
    const ScopedEnvironmentVariable shortDeadline ("ZQ_DEATH_TEST_DEADLINE_SECONDS", std::string ("2"));
    const auto started = std::chrono::steady_clock::now();
    const int deathTestLine = __LINE__ + 4;
    ::testing::TestPartResultArray failures;
    {
        const ::testing::ScopedFakeTestPartResultReporter reporter (&failures);
        EXPECT_EXIT (hangAsAFaultyPluginMight(), ::testing::ExitedWithCode (0), "");
    }
    const double seconds = std::chrono::duration<double> (std::chrono::steady_clock::now() - started).count();

    ASSERT_EQ (failures.size(), 1);
    const std::string failure = failures.GetTestPartResult (0).message();
    EXPECT_THAT (failure, HasSubstr ("Death test of DeathTestDeadline.AChildThatHangsIsEndedAtItsDeadlineSayingWhatHung at "));
    EXPECT_THAT (failure, HasSubstr ("DeathTestDeadlineTest.cpp:" + std::to_string (deathTestLine) + " hung"));
    EXPECT_THAT (failure, HasSubstr ("still running after 2 s, its deadline"));
    EXPECT_THAT (failure, HasSubstr ("(_ZN2zq4test24hangAsAFaultyPluginMightEv+")) << "where the child's main thread hung";
    EXPECT_THAT (failure, HasSubstr ("Terminated by signal 6"));
    std::cout << failure;
    EXPECT_LT (seconds, 60.0) << "ended at its deadline, not left to the test's time-out";
}
// A stretch of a test that no time-out of its own bounds (a modal loop
// waiting for a lost event) fails at its deadline naming what hung and
// where; a stretch that ends in time leaves no deadline behind.
TEST (HangDeadline, AStretchThatHangsEndsTheProcessAtItsDeadlineSayingWhatHung)
{
    EXPECT_EXIT (
        {
            const HangDeadline deadline (1, "the menu's modal loop");
            hangAsAFaultyPluginMight();
        },
        ::testing::KilledBySignal (SIGABRT),
        "the menu's modal loop hung: still running after 1 s, its deadline(.|\n)*hangAsAFaultyPluginMight");

    {
        const HangDeadline deadline (0.2, "a stretch that ends in time");
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (500)); // past that deadline: the process lives on
}
} // namespace
} // namespace zq::test
