// SIGINT, SIGTERM and SIGHUP once shutdown has begun: the message loop may no longer
// run (a shutdown that hangs), so the next signal ends the process at once,
// after its last words; one during work that keeps state waits for that
// work first, for a while at most. Each in a child process of its own.

#include "platform/TerminationSignals.h"

#include <juce_events/juce_events.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <unistd.h>

namespace zq::platform
{
namespace
{
void hangInShutdownAndGetSignal (int signalNumber)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    int heard = 0;
    if (! TerminationSignals::install ([&heard] (int number) { heard = number; }))
        _exit (2);

    // The first signal arrives while the loop runs: the orderly way out.
    ::raise (signalNumber);
    juce::MessageManager::getInstance()->runDispatchLoopUntil (200);
    if (heard != signalNumber)
        _exit (3);

    TerminationSignals::endProcessOnNextSignal ([] (int number)
    {
        const auto line = "last words " + std::to_string (number) + "\n";
        [[maybe_unused]] const auto written = ::write (STDERR_FILENO, line.data(), line.size());
    });

    // A shutdown that hangs, with no message loop: the second signal ends it.
    ::raise (signalNumber);
    std::this_thread::sleep_for (std::chrono::seconds (20));
    _exit (4);
}

TEST (TerminationSignalsTest, ASignalDuringShutdownEndsTheProcessAfterItsLastWords)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
    {
        SCOPED_TRACE (signalNumber);
        EXPECT_EXIT (hangInShutdownAndGetSignal (signalNumber), ::testing::KilledBySignal (signalNumber),
                     "last words " + std::to_string (signalNumber));
    }
}
void say (const std::string& line)
{
    [[maybe_unused]] const auto written = ::write (STDERR_FILENO, line.data(), line.size());
}

// The first signal begins work a further one must not cut short (the
// unsaved changes being written); a second signal comes during it.
void signalDuringWork (int signalNumber, int patienceMs, int workMs)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    if (! TerminationSignals::install ([] (int) {}))
        _exit (2);
    {
        const TerminationSignals::WorkInProgress work (patienceMs);
        TerminationSignals::endProcessOnNextSignal ([] (int number) { say ("last words " + std::to_string (number) + "\n"); });
        ::raise (signalNumber);
        std::this_thread::sleep_for (std::chrono::milliseconds (workMs));
        say ("work done\n");
    }
    // After the work, the signal ends the process at once.
    std::this_thread::sleep_for (std::chrono::seconds (20));
    _exit (4);
}

TEST (TerminationSignalsTest, ASignalDuringWorkThatKeepsStateWaitsForItThenEndsTheProcess)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    for (const int signalNumber : { SIGTERM, SIGINT, SIGHUP })
    {
        SCOPED_TRACE (signalNumber);
        EXPECT_EXIT (signalDuringWork (signalNumber, 20000, 1500), ::testing::KilledBySignal (signalNumber),
                     "work done\nlast words " + std::to_string (signalNumber));
    }
}

// Work that hangs (a plug-in that never returns its state) is waited for
// only so long: the signal ends the process without it.
TEST (TerminationSignalsTest, WorkThatHangsIsWaitedForOnlyItsPatience)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");
    EXPECT_EXIT (signalDuringWork (SIGTERM, 300, 60000), ::testing::KilledBySignal (SIGTERM), "^last words 15\n$");
}
} // namespace
} // namespace zq::platform
