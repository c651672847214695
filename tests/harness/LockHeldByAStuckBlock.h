#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace zq::test
{
// A thread that holds a lock as an audio block stuck inside a plug-in's
// process call holds the audio road's locks, from construction until the
// holder is destroyed or limitSeconds have passed: a host that waits for the
// lock then goes on, late, and the test fails saying so instead of hanging.
class LockHeldByAStuckBlock
{
public:
    explicit LockHeldByAStuckBlock (const juce::CriticalSection& lock, double limitSeconds = 5.0)
        : thread ([this, &lock, limitSeconds] {
              const juce::ScopedLock stuck (lock);
              held = true;
              const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double> (limitSeconds);
              while (! letGo && std::chrono::steady_clock::now() < end)
                  std::this_thread::sleep_for (std::chrono::milliseconds (5));
          })
    {
        while (! held)
            std::this_thread::yield();
    }

    ~LockHeldByAStuckBlock()
    {
        letGo = true;
        thread.join();
    }

private:
    std::atomic<bool> held { false }, letGo { false };
    std::thread thread;

    JUCE_DECLARE_NON_COPYABLE (LockHeldByAStuckBlock)
};
} // namespace zq::test
