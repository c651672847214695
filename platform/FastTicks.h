#pragma once

#include <atomic>
#include <cstdint>

#if defined(__x86_64__) || defined(__i386__)
 #include <x86intrin.h>
#endif

namespace zq::platform
{
// A monotonic tick counter cheap enough to read around every plug-in call of
// every block. Where the processor keeps its time-stamp counter invariant
// (one rate in every power state) and the kernel trusts it as its own clock
// source, the counter is read directly (about 10 ns here); otherwise the
// ticks are the monotonic clock's nanoseconds (about 25 ns through the vDSO).
//
// The choice and the counter's rate are fixed by the first call of any of
// these functions, which measures the counter against the monotonic clock for
// a few milliseconds: make that call off the audio thread (the rack engine's
// constructor does).
class FastTicks
{
public:
    static int64_t now() noexcept
    {
        const int source = chosenSource.load (std::memory_order_relaxed);
       #if defined(__x86_64__) || defined(__i386__)
        if (source == timeStampCounter)
            return (int64_t) __rdtsc();
       #endif
        if (source == monotonicClock)
            return monotonicNanoseconds();
        choose();
        return now();
    }

    static double ticksPerSecond() noexcept;
    static bool readsTimeStampCounter() noexcept;

private:
    static constexpr int notChosen = 0, timeStampCounter = 1, monotonicClock = 2;
    static std::atomic<int> chosenSource;

    static int64_t monotonicNanoseconds() noexcept;
    static void choose() noexcept;
};
} // namespace zq::platform
