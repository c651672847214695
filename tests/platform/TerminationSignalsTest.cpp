// SIGINT, SIGTERM and SIGHUP once shutdown has begun: the message loop may no longer
// run (a shutdown that hangs), so the next signal ends the process at once,
// after its last words. In a child process of its own.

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
} // namespace
} // namespace zq::platform
