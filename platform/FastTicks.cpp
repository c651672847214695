#include "platform/FastTicks.h"

#include <fstream>
#include <mutex>
#include <string>

#include <time.h>

#if defined(__x86_64__) || defined(__i386__)
 #include <cpuid.h>
 #define ZQ_HAS_TIME_STAMP_COUNTER 1
#else
 #define ZQ_HAS_TIME_STAMP_COUNTER 0
#endif

namespace zq::platform
{
std::atomic<int> FastTicks::chosenSource { FastTicks::notChosen };

namespace
{
double counterTicksPerSecond = 1.0e9;

#if ZQ_HAS_TIME_STAMP_COUNTER
bool counterIsInvariant()
{
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid (0x80000000u, &eax, &ebx, &ecx, &edx) == 0 || eax < 0x80000007u)
        return false;
    __get_cpuid (0x80000007u, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 8)) != 0;
}

// The kernel drops the counter as its clock when it finds it unstable (cores
// out of step, a hypervisor that does not keep it): then it is not used here
// either.
bool kernelClockIsTheCounter()
{
    std::ifstream file ("/sys/devices/system/clocksource/clocksource0/current_clocksource");
    std::string name;
    return std::getline (file, name) && name == "tsc";
}
#endif
} // namespace

int64_t FastTicks::monotonicNanoseconds() noexcept
{
    timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return int64_t (t.tv_sec) * 1000000000 + t.tv_nsec;
}

void FastTicks::choose() noexcept
{
    static std::once_flag once;
    std::call_once (once, []
    {
        int source = monotonicClock;

       #if ZQ_HAS_TIME_STAMP_COUNTER
        if (counterIsInvariant() && kernelClockIsTheCounter())
        {
            // Both clocks side by side over a few milliseconds give the rate
            // within a few parts in ten thousand, plenty for loads in percent.
            const auto startNs = monotonicNanoseconds();
            const auto startTicks = __rdtsc();
            int64_t elapsedNs = 0;
            do
                elapsedNs = monotonicNanoseconds() - startNs;
            while (elapsedNs < 5000000);
            const auto elapsedTicks = __rdtsc() - startTicks;

            if (elapsedTicks > 0)
            {
                counterTicksPerSecond = (double) elapsedTicks * 1.0e9 / (double) elapsedNs;
                source = timeStampCounter;
            }
        }
       #endif

        chosenSource.store (source, std::memory_order_release);
    });
}

double FastTicks::ticksPerSecond() noexcept
{
    if (chosenSource.load (std::memory_order_acquire) == notChosen)
        choose();
    return chosenSource.load (std::memory_order_acquire) == timeStampCounter ? counterTicksPerSecond : 1.0e9;
}

bool FastTicks::readsTimeStampCounter() noexcept
{
    return ticksPerSecond() > 0.0 && chosenSource.load (std::memory_order_acquire) == timeStampCounter;
}
} // namespace zq::platform
